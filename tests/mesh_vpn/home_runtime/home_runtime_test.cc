/*
 * Assembles a Home host runtime from files in a temporary state directory and checks what it
 * accepts, refuses and discards. The first tests cover loading: the device registry, its pending
 * replacements and the two settings files. The later ones follow a run: run_configuration derives
 * its settings, verify_account_binding attaches it and hands back its enrollment queue, and
 * HomeDirectoryReset undoes that when the run ends. The pairing host, the status object and the
 * run record are shared between those steps, so the order of the calls matters.
 */
#include "mesh_vpn/home_runtime/home_runtime.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>

#include <gtest/gtest.h>

#include "common/result.h"
#include "common/log.h"
#include "mesh_vpn/admission/admission_state.h"
#include "mesh_vpn/admission/password_access.h"
#include "mesh_vpn/home_runtime/admission_readiness.h"
#include "mesh_vpn/storage/account_binding.h"
#include "mesh_vpn/storage/identity.h"
#include "mesh_vpn/storage/device_registry.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "support/temp_dir.h"

namespace home_runtime_home_runtime_test {
namespace home_runtime = mesh_vpn::home_runtime;
namespace device_registry = mesh_vpn::storage::device_registry;
namespace asymmetric = relay_lib::crypto::asymmetric;
namespace pairing = mesh_vpn::pairing::host;
using mesh_vpn::VpnError;
using mesh_vpn::config::AppConfig;

std::string new_identity() { return asymmetric::encode_identity(asymmetric::generate_signing_key().second); }

// The tag fills the pairing id and tag + 1 the confirmation id, so tag 1 gives 1s and 2s. Devices
// used together take tags such as 1, 3, 5 or 7 to keep those ids apart; two records with the same
// tag stand for the same pairing.
device_registry::RegisteredDevice device(std::string identity, bool confirmed, std::uint8_t tag = 1) {
  device_registry::RegisteredDevice d;
  d.pairing_id.fill(tag);
  d.confirmation_request_id.fill(static_cast<std::uint8_t>(tag + 1));
  d.client_identity = std::move(identity);
  d.display_name = "Phone";
  d.confirmed = confirmed;
  return d;
}

using Registry = std::pair<std::string, std::vector<device_registry::RegisteredDevice>>;

// Each test gets its own directory and signing key. host is computed from key when the fixture is
// built, so key has to stay declared before it, and a test that replaces key leaves host naming
// the old one.
class HomeRuntimeTest : public ::testing::Test {
 protected:
  support::TempDir dir;
  std::shared_ptr<const asymmetric::LocalSigningKey> key = asymmetric::generate_signing_key().first;
  std::string host = asymmetric::encode_identity(key->identity());
  AppConfig config = AppConfig::default_config();

  // Goes through the real encoder, so the refusals of these registries come from what they say and
  // not from a broken format. ASSERT needs a void function and ends just this helper, not the
  // calling test.
  void write_registry(std::string_view file, const Registry& registry) {
    ASSERT_TRUE(device_registry::encode(dir.path() / file, registry.first, registry.second, "Ostrevane device registry"));
  }
  std::shared_ptr<mesh_vpn::admission::AdmissionState> new_run() {
    return mesh_vpn::admission::AdmissionState::create({.config = config, .password = nullptr});
  }
  common::Result<std::shared_ptr<home_runtime::HomeHostRuntime>, VpnError> assemble(std::filesystem::path state = {}) {
    AppConfig gateway = config;
    gateway.mode = mesh_vpn::config::VpnMode::Gateway;
    auto checked = mesh_vpn::config::ValidatedConfig::check(std::move(gateway));
    if (!checked) return std::unexpected(checked.error());
    return home_runtime::assemble({state.empty() ? dir.path() : state, *checked, key, nullptr, {}});
  }
};

TEST_F(HomeRuntimeTest, AnEmptyStateDirectory) {
  auto runtime = assemble();
  ASSERT_TRUE(runtime) << runtime.error().text();
  auto& r = **runtime;
  EXPECT_EQ(r.state_directory, dir.path());
  EXPECT_EQ(r.host_identity, host);
  EXPECT_EQ(r.signing_key, key) << "the key the host start loaded, not a second one";
  EXPECT_TRUE(r.device_registry->devices().empty());
  EXPECT_TRUE(r.device_registry->pending_replacements().empty());
  EXPECT_TRUE(r.device_registry->approved_identities().identities->empty());
  EXPECT_FALSE(r.access_password->has_verifier());
  EXPECT_EQ(r.access_password->gate()->available(), 2u);
  EXPECT_TRUE(r.file_sharing->snapshot().first);
  EXPECT_EQ(pairing::current_snapshot(*r.pairing), (pairing::PairingSnapshot{.revision = 0, .state = pairing::Idle{}}));
  EXPECT_EQ(r.device_pairing->snapshot().second, 0u);
  // Each lock shows its permit free, so assembly ends without holding one.
  for (const auto& lock : r.operation_locks) EXPECT_EQ(lock->available(), 1u);
  EXPECT_FALSE(r.state_snapshot());

  home_runtime::HomeRuntimeAttachment attachment;
  attachment.display_name = "Home";
  attachment.linked = true;
  r.attach(attachment);
  auto copy = r.state_snapshot();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->display_name, "Home");
  EXPECT_TRUE(copy->linked);

  // A relative path depends on the process's working directory; it is refused instead of being
  // resolved.
  auto relative = assemble("relative/state");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().kind(), VpnError::Kind::Config);
  EXPECT_EQ(relative.error().detail(), "Home host state directory must be absolute");
}

TEST_F(HomeRuntimeTest, RegistryFilesAndPendingReplacements) {
  const std::string known = new_identity(), other = new_identity(), unconfirmed = new_identity();
  const std::string stranger = new_identity();
  struct Case {
    const char* name;
    std::optional<Registry> devices, replacements;
    const char* error;  // none: assembled
    std::size_t kept_replacements;
  };
  // A replacement is matched to the registration of the same client. With the default tag both
  // records carry the same ids, which counts as already applied, so none is kept; tag 7 makes it a
  // different pairing, and one stays pending. The error rows each change one thing: the owning
  // host, the client, the confirmed flag of the replacement or that of the registration.
  const Case cases[] = {
      {"devices of another host", Registry{stranger, {device(known, true)}}, std::nullopt,
       "device registry belongs to another host", 0},
      {"replacements of another host without devices", std::nullopt, Registry{stranger, {device(known, false)}},
       "pending device replacements belong to another host", 0},
      {"replacement already applied", Registry{host, {device(known, true)}}, Registry{host, {device(known, false)}},
       nullptr, 0},
      {"replacement kept", Registry{host, {device(known, true)}}, Registry{host, {device(known, false, 7)}}, nullptr,
       1},
      {"replacement of an unknown client", Registry{host, {device(known, true)}},
       Registry{host, {device(other, false)}}, "pending device replacement has no stable registration", 0},
      {"replacement marked confirmed", Registry{host, {device(known, true)}}, Registry{host, {device(known, true, 7)}},
       "pending device replacement is already confirmed", 0},
      {"replacement of an unconfirmed registration", Registry{host, {device(unconfirmed, false)}},
       Registry{host, {device(unconfirmed, false, 7)}}, "pending device replacement has no confirmed registration", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.path() / device_registry::kDevicesFile);
    std::filesystem::remove(dir.path() / device_registry::kReplacementsFile);
    if (c.devices) write_registry(device_registry::kDevicesFile, *c.devices);
    if (c.replacements) write_registry(device_registry::kReplacementsFile, *c.replacements);
    // Counted before assemble, which discards pending replacements from memory and disk, so
    // kept_replacements could not be seen afterwards.
    if (!c.error) {
      auto loaded = home_runtime::load_device_registry(dir.path(), host);
      ASSERT_TRUE(loaded) << loaded.error().text();
      EXPECT_EQ((*loaded)->pending_replacements().size(), c.kept_replacements);
    }
    auto runtime = assemble();
    if (c.error) {
      ASSERT_FALSE(runtime);
      EXPECT_EQ(runtime.error().kind(), VpnError::Kind::Security);
      EXPECT_EQ(runtime.error().detail(), c.error);
      continue;
    }
    ASSERT_TRUE(runtime) << runtime.error().text();
    // What still awaited confirmation is discarded at assembly, in memory and in the files.
    EXPECT_FALSE((*runtime)->device_registry->view().has_pending);
    EXPECT_EQ((*runtime)->device_registry->devices().size(), 1u);
    auto reloaded = home_runtime::load_device_registry(dir.path(), host);
    ASSERT_TRUE(reloaded) << reloaded.error().text();
    EXPECT_TRUE((*reloaded)->pending_replacements().empty());
  }

  // An unconfirmed registration left from the last run is dropped too.
  write_registry(device_registry::kDevicesFile, Registry{host, {device(known, true), device(unconfirmed, false, 3)}});
  std::filesystem::remove(dir.path() / device_registry::kReplacementsFile);
  auto runtime = assemble();
  ASSERT_TRUE(runtime) << runtime.error().text();
  EXPECT_EQ(*(*runtime)->device_registry->approved_identities().identities, std::vector<std::string>{known});
  EXPECT_EQ((*runtime)->device_registry->devices().size(), 1u);
  EXPECT_EQ(device_registry::decode(dir.path() / device_registry::kDevicesFile).value()->devices.size(), 1u);

  // A directory where a registry file is expected.
  std::filesystem::remove(dir.path() / device_registry::kDevicesFile);
  std::filesystem::remove(dir.path() / device_registry::kReplacementsFile);
  // A missing file means no devices, as the first test shows, but something unreadable at that
  // path must not be taken for a missing file.
  std::filesystem::create_directory(dir.path() / device_registry::kDevicesFile);
  EXPECT_FALSE(assemble());
}

// Registry files that are not what they claim: a FIFO or a link in place of either file is
// refused at once (the read neither follows the link nor waits on the FIFO), and a file cut
// short or with any one byte changed (a count or an offset that lies) is refused or read as a
// registry that holds, never trusted past its end.
TEST_F(HomeRuntimeTest, RegistryFilesOfTheWrongKindCutShortOrAltered) {
  const auto devices_file = dir.path() / device_registry::kDevicesFile;
  const auto replacements_file = dir.path() / device_registry::kReplacementsFile;
  const std::string phone = new_identity(), tablet = new_identity();
  // The link target holds a registry of this same host in the right format, so when the link
  // stands in for the devices file, the refusal is due to the link and not to what it leads to.
  const auto valid = dir.path() / "elsewhere" / "devices.fb";
  const std::vector<device_registry::RegisteredDevice> two{device(phone, true, 1), device(tablet, true, 3)};
  ASSERT_TRUE(device_registry::encode(valid, host, two, "Ostrevane device registry"));
  for (const auto& target : {devices_file, replacements_file}) {
    for (const char* kind : {"fifo", "symlink"}) {
      SCOPED_TRACE(target.filename().string() + " " + kind);
      // remove acts on a link itself and not on its target, so the valid file survives each round.
      std::filesystem::remove(devices_file);
      std::filesystem::remove(replacements_file);
      if (std::string_view(kind) == "fifo") {
        // Opening a FIFO for reading normally waits for a writer, and there is none here: a loader
        // that opened it that way would hang the test instead of failing it.
        ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
      } else {
        std::filesystem::create_symlink(valid, target);
      }
      auto runtime = assemble();
      ASSERT_FALSE(runtime);
      EXPECT_EQ(runtime.error().kind(), VpnError::Kind::Security) << runtime.error().text();
    }
  }
  std::filesystem::remove(devices_file);
  std::filesystem::remove(replacements_file);

  const auto bytes = support::read_file(valid);
  // Mode 0600 is set so that the file's permissions can't be what gets a copy refused.
  auto install = [&](const std::vector<std::uint8_t>& content) {
    support::write_file(devices_file, std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
    ::chmod(devices_file.c_str(), 0600);
  };
  // Runs from 0 bytes to one short of the full size, so even a file that lacks just its last byte
  // must be refused.
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    SCOPED_TRACE("cut to " + std::to_string(length));
    install(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length)));
    auto loaded = home_runtime::load_device_registry(dir.path(), host);
    EXPECT_FALSE(loaded);
  }
  // Sets each byte in turn to 0x00, 0x7F and 0xFF. In a count or an offset these give values that
  // are too small as well as ones that point far past the end.
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    for (std::uint8_t value : {std::uint8_t{0x00}, std::uint8_t{0x7F}, std::uint8_t{0xFF}}) {
      auto altered = bytes;
      if (altered[at] == value) continue;
      altered[at] = value;
      install(altered);
      auto loaded = home_runtime::load_device_registry(dir.path(), host);
      if (!loaded) continue;
      // What reads is a registry this host can write back.
      EXPECT_LE((*loaded)->devices().size(), 2u) << "byte " << at;
      // Passes the loaded devices through build again, so a registry that loads but could not be
      // saved fails here. The lambda gathers the map's values into the vector that build takes.
      EXPECT_TRUE(device_registry::build(host, [&] {
                    std::vector<device_registry::RegisteredDevice> out;
                    for (const auto& [identity, d] : (*loaded)->devices()) out.push_back(d);
                    return out;
                  }()))
          << "byte " << at;
    }
  }
}

TEST_F(HomeRuntimeTest, SettingsFilesThatDoNotRead) {
  const auto sharing = dir.path() / "home-file-sharing.toml";
  const auto password = dir.path() / "home-access-password.toml";
  struct Case {
    const char* name;
    std::filesystem::path file;
    std::string text;  // empty: a symbolic link to a good file
    std::string error;
  };
  support::write_file(dir.path() / "elsewhere.toml", "enabled = false\n");
  // The first row is 14 characters plus 243 spaces, 257 bytes, one more than the sharing file may
  // hold. The long password row has 17 characters before the hash, 1006 in it and 2 after, 1025 in
  // all. In the last row m counts KiB, so 4194304 is 4 GiB.
  const Case cases[] = {
      {"sharing of 257 bytes", sharing, "enabled = true" + std::string(243, ' '),
       sharing.string() + " exceeds its size limit"},
      {"sharing not a boolean", sharing, "enabled = \"yes\"\n", sharing.string() + " is malformed"},
      {"sharing not TOML", sharing, "enabled =", sharing.string() + " is malformed"},
      {"sharing through a link", sharing, "", sharing.string() + " must be a private regular file"},
      {"password of 1025 bytes", password, "password_hash = \"" + std::string(1006, 'x') + "\"\n",
       password.string() + " exceeds its size limit"},
      {"password under another key", password, "hash = \"x\"\n", password.string() + " is malformed"},
      {"password not a verifier", password, "password_hash = \"$argon2id$v=19$m=1024,t=2,p=1$c2FsdA$aGFzaA\"\n",
       "Home access password verifier is invalid"},  // a 4-byte salt
      {"password naming 4 GiB", password,
       "password_hash = \"$argon2id$v=19$m=4194304,t=2,p=1$c2FsdHNhbHQ$aGFzaGhhc2g\"\n",
       "Home access password verifier is invalid"},  // refused before anything is allocated
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files go, since a bad one left from an earlier row would answer for the current one.
    std::filesystem::remove(sharing);
    std::filesystem::remove(password);
    if (c.text.empty()) {
      std::filesystem::create_symlink(dir.path() / "elsewhere.toml", c.file);
    } else {
      support::write_file(c.file, c.text);
    }
    auto runtime = assemble();
    ASSERT_FALSE(runtime);
    EXPECT_EQ(runtime.error().kind(), VpnError::Kind::Config);
    EXPECT_EQ(runtime.error().text(), "configuration error: " + c.error);
  }
  std::filesystem::remove(sharing);
  // 15 characters and 241 spaces: the largest size accepted. The value is false because sharing is
  // on when the file is absent, as the first test shows, so true would not prove that the file was
  // read.
  support::write_file(sharing, "enabled = false" + std::string(241, ' '));  // 256 bytes
  const std::string verifier = "$argon2id$v=19$m=1024,t=2,p=1$c2FsdHNhbHQ$aGFzaGhhc2g";
  support::write_file(password, "password_hash = \"" + verifier + "\"\n");
  auto runtime = assemble();
  ASSERT_TRUE(runtime) << runtime.error().text();
  EXPECT_FALSE((*runtime)->file_sharing->snapshot().first);
  auto installed = (*runtime)->access_password->verifier();
  ASSERT_TRUE(installed);
  EXPECT_EQ(*installed->verifier, verifier);
  EXPECT_EQ(installed->generation, 0u);
}

TEST_F(HomeRuntimeTest, RunConfigurationOfAHomeHost) {
  write_registry(device_registry::kDevicesFile,
                 {host, {device(new_identity(), false, 1), device(new_identity(), true, 3), device(new_identity(), true, 5)}});
  auto runtime = assemble();
  ASSERT_TRUE(runtime) << runtime.error().text();

  AppConfig gateway = config;
  gateway.mode = mesh_vpn::config::VpnMode::Gateway;
  gateway.host_access = mesh_vpn::config::HostAccessMode::LanOnly;
  // The values set from here on are ones the run must override: a disabled whitelist, a name in it
  // that is no registered device, and home internet allowed although access is LAN only.
  gateway.whitelist_enabled = false;
  gateway.whitelist = {"someone"};
  gateway.home_host.emplace();
  gateway.home_host->allow_home_internet = true;
  auto lan = home_runtime::run_configuration(**runtime, gateway);
  ASSERT_TRUE(lan);
  EXPECT_FALSE(lan->home_host->allow_home_internet);
  EXPECT_TRUE(lan->whitelist_enabled);
  // The configured list is replaced, not extended: "someone" is gone and the approved identities
  // are what is left.
  EXPECT_EQ(lan->whitelist, *(*runtime)->device_registry->approved_identities().identities);
  EXPECT_EQ(lan->whitelist.size(), 2u) << "confirmed devices only";
  EXPECT_TRUE(std::is_sorted(lan->whitelist.begin(), lan->whitelist.end())) << "in key order";

  gateway.host_access = mesh_vpn::config::HostAccessMode::Internet;
  // The same policy value passes through once host access is Internet, so the false above came
  // from the access mode.
  EXPECT_TRUE(home_runtime::run_configuration(**runtime, gateway)->home_host->allow_home_internet);

  auto no_policy = gateway;
  no_policy.home_host.reset();
  EXPECT_EQ(home_runtime::run_configuration(**runtime, no_policy).error().detail(),
            "No home network was detected. Connect this computer to your home Wi-Fi or Ethernet, then start the host "
            "again.");
  auto client = gateway;
  client.mode = mesh_vpn::config::VpnMode::Client;
  auto refused = home_runtime::run_configuration(**runtime, client);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), VpnError::Kind::Config);
  EXPECT_EQ(refused.error().detail(), "Home host runtime requires gateway mode");
}

// A run attaches its state with the linked host identifier only when the saved account binding
// names the configured one; readiness follows the attachment and the website's unknown host.
TEST_F(HomeRuntimeTest, AccountBindingOfARunAndAdmissionReadiness) {
  using home_runtime::AdmissionReadiness;
  // The configuration points to a key file and the fixture's key becomes the one in it. Both
  // happen before assemble, so the runtime gets the key that identity_path names.
  config.identity_path = dir.path() / "host.key";
  key = mesh_vpn::storage::identity::create_key_file(config.identity_path).value();
  auto status = std::make_shared<mesh_vpn::status::VpnRuntimeState>(std::chrono::steady_clock::now());
  auto runtime = assemble();
  ASSERT_TRUE(runtime) << runtime.error().text();
  auto& r = **runtime;
  // The runtime and the test share this object, so what the test sets on status further down is
  // what admission_readiness sees.
  r.status = status;
  EXPECT_EQ(home_runtime::admission_readiness(r), AdmissionReadiness::NotReady) << "no run attached yet";

  const std::array<std::uint8_t, 16> id{0x1b, 0x4e, 0x28, 0xba, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  AppConfig linked = config;
  linked.mode = mesh_vpn::config::VpnMode::Gateway;
  linked.ostrevane = mesh_vpn::config::OstrevaneHostConfig{.host_id = id, .display_name = "Living room"};
  AppConfig other = linked;
  // Flips one bit of the last byte, 12 to 13, so a comparison that stopped early would miss the
  // difference.
  other.ostrevane->host_id[15] ^= 1;
  auto sink = std::make_shared<common::log::CaptureSink>();
  // The sink takes records from warning level up, so both silence and the expected warning can be
  // checked. The installed log outlives the test body, which is why the last line turns it off
  // again.
  common::log::install(*common::log::Filter::parse("warn"), {sink});
  auto run = new_run();

  // No account link in the configuration, then a link with no binding saved: not linked.
  (void)home_runtime::verify_account_binding(*runtime, run, config);
  ASSERT_TRUE(r.state_snapshot());
  EXPECT_EQ(r.state_snapshot()->run, run);
  EXPECT_EQ(home_runtime::admission_readiness(r), AdmissionReadiness::NotLinked);
  (void)home_runtime::verify_account_binding(*runtime, run, linked);
  EXPECT_EQ(home_runtime::admission_readiness(r), AdmissionReadiness::NotLinked) << "no binding file";

  // The binding saved for another host identifier: not linked, silently.
  ASSERT_TRUE(mesh_vpn::storage::account_binding::write(dir.path(), other));
  (void)home_runtime::verify_account_binding(*runtime, run, linked);
  EXPECT_EQ(home_runtime::admission_readiness(r), AdmissionReadiness::NotLinked);
  // Covers the three calls so far: no link in the configuration, no binding file and a binding for
  // another host each pass without a warning.
  EXPECT_TRUE(sink->records().empty());

  // The matching binding: linked and ready, until the website reports the host unknown.
  ASSERT_TRUE(mesh_vpn::storage::account_binding::write(dir.path(), linked));
  auto next_run = new_run();
  (void)home_runtime::verify_account_binding(*runtime, next_run, linked);
  EXPECT_EQ(r.state_snapshot()->run, next_run) << "a new run replaces the record";
  EXPECT_EQ(r.state_snapshot()->linked_host_id, id);
  EXPECT_EQ(home_runtime::admission_readiness(r), AdmissionReadiness::Ready);
  auto unknown_other = id;
  // The first byte goes from 0x1b to 0x1a. The status keeps whatever id it is told, so readiness
  // has to compare it with the linked one instead of reacting to its mere presence.
  unknown_other[0] ^= 1;
  status->set_unrecognised_host(unknown_other);
  EXPECT_EQ(home_runtime::admission_readiness(r), AdmissionReadiness::Ready) << "another host id is not ours";
  status->set_unrecognised_host(id);
  EXPECT_EQ(home_runtime::admission_readiness(r), AdmissionReadiness::NotLinked);
  status->set_unrecognised_host(std::nullopt);
  EXPECT_EQ(home_runtime::admission_readiness(r), AdmissionReadiness::Ready) << "an accepted report clears it";

  // A binding that cannot be read (a directory in its place): not linked, with the warning.
  std::filesystem::remove(dir.path() / mesh_vpn::storage::account_binding::kFileName);
  std::filesystem::create_directory(dir.path() / mesh_vpn::storage::account_binding::kFileName);
  (void)home_runtime::verify_account_binding(*runtime, run, linked);
  EXPECT_EQ(home_runtime::admission_readiness(r), AdmissionReadiness::NotLinked);
  EXPECT_TRUE(sink->contains("Ostrevane account binding could not be verified"));
  common::log::install(*common::log::Filter::parse("off"), {});
}

// An active pairing as the device's approval leaves it, installed through the state lock.
void install_pairing(pairing::PairingHost& host, std::uint8_t tag, bool committed = false) {
  // The guard is held until the function returns, so the new pairing and its revision change in
  // one step for other users of the lock.
  auto guard = pairing::lock_state(host);
  pairing::ActivePairing active;
  active.invitation_id.fill(tag);
  active.deadline = host.clock->now() + pairing::kInvitationLifetime;
  active.committed = committed;
  pairing::PairingClient client;
  client.identity = "device";
  client.name = "Phone";
  client.approved = true;
  client.pair_id.fill(tag);
  active.client = std::move(client);
  guard->active = std::move(active);
  // Installing counts as a change of its own; the reset test reads the revision after this and
  // expects exactly one more.
  ++guard->revision;
}

// Each run gets a queue of its own: its sender goes to the pairing host (a second run's replaces
// the first's, which closes the first run's queue), and the pairing host takes the configured
// display name.
TEST_F(HomeRuntimeTest, EachRunHasItsOwnEnrollmentQueue) {
  auto runtime = assemble();
  ASSERT_TRUE(runtime) << runtime.error().text();
  auto& host = *(*runtime)->pairing;
  AppConfig linked = config;
  linked.ostrevane = mesh_vpn::config::OstrevaneHostConfig{.host_id = {1}, .display_name = "Living room"};
  auto first_run = new_run();
  auto first = home_runtime::verify_account_binding(*runtime, first_run, linked);
  EXPECT_EQ(first.runtime, *runtime);
  EXPECT_EQ(first.run, first_run);
  EXPECT_EQ(pairing::lock_state(host)->host_display_name, "Living room");

  install_pairing(host, 1);
  {
    auto guard = pairing::lock_state(host);
    // Queues the pair id and sets the flag checked next. That flag is what lets the second call
    // succeed without sending again.
    ASSERT_TRUE(pairing::queue_enrollment(host, *guard->active));
    EXPECT_TRUE(guard->active->enrollment_queued);
    EXPECT_TRUE(pairing::queue_enrollment(host, *guard->active)) << "handed over once: nothing more to do";
    // Clearing the flag forces a real second send while the first id is still unread. The queue
    // has room for one, so the send fails as busy instead of waiting.
    guard->active->enrollment_queued = false;
    auto full = pairing::queue_enrollment(host, *guard->active);
    ASSERT_FALSE(full) << "the queue holds one pair id";
    EXPECT_EQ(full.error().text(), "VPN protocol error: pairing commit busy");
  }
  auto queued = first.enrollment_queue.try_receive();
  ASSERT_TRUE(queued);
  EXPECT_EQ((*queued)[0], 1);

  // The new sender replaces the old one in the pairing host. This configuration has no account
  // link, so the display name set by the first run must be cleared, not kept.
  auto second = home_runtime::verify_account_binding(*runtime, new_run(), config);
  EXPECT_TRUE(first.enrollment_queue.is_finished()) << "the first run's queue ends with its sender";
  EXPECT_FALSE(second.enrollment_queue.is_finished());
  EXPECT_EQ(pairing::lock_state(host)->host_display_name, std::nullopt) << "no account link: no display name";
  {
    auto guard = pairing::lock_state(host);
    guard->active->enrollment_queued = false;
    ASSERT_TRUE(pairing::queue_enrollment(host, *guard->active));
  }
  EXPECT_TRUE(second.enrollment_queue.try_receive()) << "a pair id now reaches the second run only";

  // With no queue attached the error says "unavailable", which keeps it apart from "busy" for a
  // queue that is full.
  pairing::attach_enrollment_queue(host, std::nullopt);
  auto guard = pairing::lock_state(host);
  guard->active->enrollment_queued = false;
  auto detached = pairing::queue_enrollment(host, *guard->active);
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error().text(), "VPN protocol error: pairing commit unavailable");
}

// However a run ends, its reset detaches the run's enrollment queue (which closes), aborts the
// active pairing (rejected; failed when it was committed) and clears the run's record, then tells
// the runtime-state observer. It runs once: from the guard's end, or earlier when the run calls
// it, never again after; with no pairing active it changes no pairing state.
TEST_F(HomeRuntimeTest, TheRunsResetClosesTheQueueAbortsThePairingAndClearsTheRecord) {
  auto status = std::make_shared<mesh_vpn::status::VpnRuntimeState>(std::chrono::steady_clock::now());
  std::atomic<int> told{0};
  status->set_observer([&] { ++told; });
  auto runtime = assemble();
  ASSERT_TRUE(runtime) << runtime.error().text();
  (*runtime)->status = status;
  auto& host = *(*runtime)->pairing;

  // Attaches the run first and installs the pairing after it, so a reset has a queue, a pairing
  // and a record to undo. The returned inputs hold the receiving end, which is how the queue's
  // closing is seen.
  const auto start_run = [&](bool committed) {
    auto inputs = home_runtime::verify_account_binding(*runtime, new_run(), config);
    install_pairing(host, 7, committed);
    EXPECT_TRUE((*runtime)->state_snapshot());
    return inputs;
  };
  const auto expect_reset = [&](home_runtime::WorkerInputs& inputs, const pairing::PairingAuthorizationState& shown) {
    EXPECT_TRUE(inputs.enrollment_queue.is_finished()) << "the queue's sender went";
    EXPECT_EQ(pairing::current_snapshot(host).state, shown);
    EXPECT_FALSE((*runtime)->state_snapshot());
    EXPECT_EQ(home_runtime::admission_readiness(**runtime), home_runtime::AdmissionReadiness::NotReady);
  };

  // The guard's end (the run's task dropped mid-way).
  auto inputs = start_run(false);
  // Zeroed once the run is set up, so a notice sent during the setup doesn't count.
  told = 0;
  // Read after the pairing was installed, so the difference of one below is the abort alone.
  const auto revision = pairing::current_snapshot(host).revision;
  {
    home_runtime::HomeDirectoryReset guard(*runtime);
    EXPECT_FALSE(inputs.enrollment_queue.is_finished());
  }
  expect_reset(inputs, pairing::Rejected{});
  EXPECT_EQ(pairing::current_snapshot(host).revision, revision + 1);
  EXPECT_EQ(told.load(), 1);

  // Called by the run at its end, then the guard goes: once. A committed pairing ends as failed.
  inputs = start_run(true);
  told = 0;
  {
    home_runtime::HomeDirectoryReset guard(*runtime);
    // Moving hands the duty over, so the moved-from guard must do nothing when it goes. Both are
    // destroyed at the same closing brace, after run_now has spent the one that held the duty, so
    // neither may act there.
    home_runtime::HomeDirectoryReset moved = std::move(guard);
    moved.run_now();
    expect_reset(inputs, pairing::Failed{.kind = 0});
    EXPECT_EQ(told.load(), 1);
    // Gives a second reset something to abort: if either destructor still ran one, this pairing
    // would be gone and told would be 2.
    install_pairing(host, 8);
  }
  EXPECT_TRUE(pairing::lock_state(host)->active) << "a spent guard resets nothing";
  EXPECT_EQ(told.load(), 1);

  // No pairing active: the pairing state does not move.
  pairing::abort_active(host);
  // Read after the leftover pairing was aborted, so the next reset starts with none active and
  // must leave this number as it is.
  const auto idle = pairing::current_snapshot(host).revision;
  home_runtime::HomeDirectoryReset::run(**runtime);
  EXPECT_EQ(pairing::current_snapshot(host).revision, idle);
  // The observer is told even when there was no pairing to abort, so the count goes from 1 to 2.
  EXPECT_EQ(told.load(), 2);
}

}  // namespace home_runtime_home_runtime_test
