#include "mesh_vpn/home_runtime/home_runtime.h"

#include <algorithm>
#include <atomic>

#include <gtest/gtest.h>

#include "common/result.h"
#include "common/log.h"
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
using mesh_vpn::VpnError;
using mesh_vpn::config::AppConfig;

std::string new_identity() { return asymmetric::encode_identity(asymmetric::generate_signing_key().second); }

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

class HomeRuntimeTest : public ::testing::Test {
 protected:
  support::TempDir dir;
  std::shared_ptr<const asymmetric::LocalSigningKey> key = asymmetric::generate_signing_key().first;
  std::string host = asymmetric::encode_identity(key->identity());
  AppConfig config = AppConfig::default_config();

  void write_registry(std::string_view file, const Registry& registry) {
    ASSERT_TRUE(device_registry::encode(dir.path() / file, registry.first, registry.second, "Ostrevane device registry"));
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
  EXPECT_EQ(r.pairing->status().snapshot().first.state, home_runtime::PairingHost::Status::State::Idle);
  EXPECT_FALSE(r.pairing->holds_sender());
  EXPECT_EQ(r.pairing->active_invitation(), std::nullopt);
  EXPECT_EQ(r.device_pairing->snapshot().second, 0u);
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
  std::filesystem::create_directory(dir.path() / device_registry::kDevicesFile);
  EXPECT_FALSE(assemble());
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
  gateway.whitelist_enabled = false;
  gateway.whitelist = {"someone"};
  gateway.home_host.emplace();
  gateway.home_host->allow_home_internet = true;
  auto lan = home_runtime::run_configuration(**runtime, gateway);
  ASSERT_TRUE(lan);
  EXPECT_FALSE(lan->home_host->allow_home_internet);
  EXPECT_TRUE(lan->whitelist_enabled);
  EXPECT_EQ(lan->whitelist, *(*runtime)->device_registry->approved_identities().identities);
  EXPECT_EQ(lan->whitelist.size(), 2u) << "confirmed devices only";
  EXPECT_TRUE(std::is_sorted(lan->whitelist.begin(), lan->whitelist.end())) << "in key order";

  gateway.host_access = mesh_vpn::config::HostAccessMode::Internet;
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
  config.identity_path = dir.path() / "host.key";
  key = mesh_vpn::storage::identity::create_key_file(config.identity_path).value();
  auto status = std::make_shared<mesh_vpn::status::VpnRuntimeState>(std::chrono::steady_clock::now());
  auto runtime = assemble();
  ASSERT_TRUE(runtime) << runtime.error().text();
  auto& r = **runtime;
  r.status = status;
  EXPECT_EQ(home_runtime::admission_readiness(r), AdmissionReadiness::NotReady) << "no run attached yet";

  const std::array<std::uint8_t, 16> id{0x1b, 0x4e, 0x28, 0xba, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  AppConfig linked = config;
  linked.mode = mesh_vpn::config::VpnMode::Gateway;
  linked.ostrevane = mesh_vpn::config::OstrevaneHostConfig{.host_id = id, .display_name = "Living room"};
  AppConfig other = linked;
  other.ostrevane->host_id[15] ^= 1;
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::install(*common::log::Filter::parse("warn"), {sink});
  auto run = std::make_shared<int>(1);

  // No account link in the configuration, then a link with no binding saved: not linked.
  home_runtime::verify_account_binding(r, run, config);
  ASSERT_TRUE(r.state_snapshot());
  EXPECT_EQ(r.state_snapshot()->run, run);
  EXPECT_EQ(home_runtime::admission_readiness(r), AdmissionReadiness::NotLinked);
  home_runtime::verify_account_binding(r, run, linked);
  EXPECT_EQ(home_runtime::admission_readiness(r), AdmissionReadiness::NotLinked) << "no binding file";

  // The binding saved for another host identifier: not linked, silently.
  ASSERT_TRUE(mesh_vpn::storage::account_binding::write(dir.path(), other));
  home_runtime::verify_account_binding(r, run, linked);
  EXPECT_EQ(home_runtime::admission_readiness(r), AdmissionReadiness::NotLinked);
  EXPECT_TRUE(sink->records().empty());

  // The matching binding: linked and ready, until the website reports the host unknown.
  ASSERT_TRUE(mesh_vpn::storage::account_binding::write(dir.path(), linked));
  auto next_run = std::make_shared<int>(2);
  home_runtime::verify_account_binding(r, next_run, linked);
  EXPECT_EQ(r.state_snapshot()->run, next_run) << "a new run replaces the record";
  EXPECT_EQ(r.state_snapshot()->linked_host_id, id);
  EXPECT_EQ(home_runtime::admission_readiness(r), AdmissionReadiness::Ready);
  auto unknown_other = id;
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
  home_runtime::verify_account_binding(r, run, linked);
  EXPECT_EQ(home_runtime::admission_readiness(r), AdmissionReadiness::NotLinked);
  EXPECT_TRUE(sink->contains("Ostrevane account binding could not be verified"));
  common::log::install(*common::log::Filter::parse("off"), {});
}

// However a run ends, its reset leaves the pairing host without its channel sender (the channel
// closes with it) and without an active invitation (ended for its watchers), and the run's record
// cleared, then tells the runtime-state observer. It runs once: from the guard's end, or earlier
// when the run calls it, never again after; with no invitation active it ends none.
TEST_F(HomeRuntimeTest, TheRunsResetReleasesThePairingSenderEndsTheInvitationAndClearsTheRecord) {
  using Status = home_runtime::PairingHost::Status;
  auto status = std::make_shared<mesh_vpn::status::VpnRuntimeState>(std::chrono::steady_clock::now());
  std::atomic<int> told{0};
  status->set_observer([&] { ++told; });
  auto runtime = assemble();
  ASSERT_TRUE(runtime) << runtime.error().text();
  (*runtime)->status = status;
  auto& pairing = *(*runtime)->pairing;
  const home_runtime::PairingHost::InvitationId invitation{7, 7, 7};

  const auto start_run = [&] {
    auto sender = std::make_shared<int>(0);
    std::weak_ptr<const void> channel = sender;
    pairing.store_sender(std::move(sender));
    pairing.begin_invitation(invitation);
    home_runtime::verify_account_binding(**runtime, std::make_shared<int>(1), config);
    EXPECT_TRUE((*runtime)->state_snapshot());
    return channel;
  };
  const auto expect_reset = [&](const std::weak_ptr<const void>& channel) {
    EXPECT_TRUE(channel.expired()) << "the pairing channel's last sender went";
    EXPECT_FALSE(pairing.holds_sender());
    EXPECT_EQ(pairing.active_invitation(), std::nullopt);
    EXPECT_EQ(pairing.status().snapshot().first, (Status{.state = Status::State::Ended, .invitation = invitation}));
    EXPECT_FALSE((*runtime)->state_snapshot());
    EXPECT_EQ(home_runtime::admission_readiness(**runtime), home_runtime::AdmissionReadiness::NotReady);
  };

  // The guard's end (the run's task dropped mid-way).
  auto channel = start_run();
  told = 0;
  const auto version = pairing.status().snapshot().second;
  {
    home_runtime::HomeDirectoryReset guard(*runtime);
    EXPECT_FALSE(channel.expired());
  }
  expect_reset(channel);
  EXPECT_EQ(pairing.status().snapshot().second, version + 1) << "the watchers were told once";
  EXPECT_EQ(told.load(), 1);

  // Called by the run at its end, then the guard goes: once.
  channel = start_run();
  told = 0;
  {
    home_runtime::HomeDirectoryReset guard(*runtime);
    home_runtime::HomeDirectoryReset moved = std::move(guard);
    moved.run_now();
    expect_reset(channel);
    EXPECT_EQ(told.load(), 1);
    pairing.begin_invitation(invitation);
  }
  EXPECT_EQ(pairing.active_invitation(), invitation) << "a spent guard resets nothing";
  EXPECT_EQ(told.load(), 1);

  // No invitation active: none ended, the watchers not told.
  pairing.end_invitation();
  const auto idle = pairing.status().snapshot().second;
  home_runtime::HomeDirectoryReset::run(**runtime);
  EXPECT_EQ(pairing.status().snapshot().second, idle);
  EXPECT_EQ(told.load(), 2);
}

}  // namespace home_runtime_home_runtime_test
