#include "mesh_vpn/home_runtime/device_registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "common/result.h"
#include "mesh_vpn/home_runtime/home_runtime.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "support/temp_dir.h"

namespace home_runtime_device_registry_test {
namespace home_runtime = mesh_vpn::home_runtime;
namespace files = mesh_vpn::storage::device_registry;
namespace asymmetric = relay_lib::crypto::asymmetric;
namespace fs = std::filesystem;
using home_runtime::DeviceRegistration;
using home_runtime::PairingIdentifier;

std::string new_identity() { return asymmetric::encode_identity(asymmetric::generate_signing_key().second); }

PairingIdentifier id_of(std::uint8_t tag) {
  PairingIdentifier id;
  id.fill(tag);
  return id;
}

// A registration whose two identifiers are derived from `tag` (distinct tags, distinct ids).
DeviceRegistration registration(const std::string& identity, std::uint8_t tag, std::string name = "Phone") {
  DeviceRegistration d;
  d.client_identity = identity;
  d.display_name = std::move(name);
  d.pairing_id = id_of(tag);
  d.confirmation_request_id = id_of(static_cast<std::uint8_t>(tag + 100));
  return d;
}

template <typename T>
std::string error_text(const common::Result<T, mesh_vpn::VpnError>& r) {
  return r ? "ok" : r.error().text();
}

class DeviceRegistryTest : public ::testing::Test {
 protected:
  support::TempDir dir;
  fs::path state = dir.path() / "state";
  fs::path devices_file = state / files::kDevicesFile;
  fs::path replacements_file = state / files::kReplacementsFile;
  std::string host = new_identity();
  std::shared_ptr<home_runtime::DeviceRegistry> registry = home_runtime::DeviceRegistry::create(host, state, {}, {}).value();

  // The files' inodes (0: absent). Every write replaces a file by a new one, so a changed inode
  // shows which files a call wrote.
  std::pair<ino_t, ino_t> inodes() const {
    struct stat st {};
    auto of = [&](const fs::path& p) { return ::stat(p.c_str(), &st) == 0 ? st.st_ino : ino_t{0}; };
    return {of(devices_file), of(replacements_file)};
  }
  std::pair<bool, bool> written_since(std::pair<ino_t, ino_t> before) const {
    auto now = inodes();
    return {now.first != before.first, now.second != before.second};
  }

  // Memory and files agree: a registry read back from the state directory holds the same maps.
  void expect_files_match_memory() {
    auto back = home_runtime::load_device_registry(state, host);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ((*back)->devices(), registry->devices());
    EXPECT_EQ((*back)->pending_replacements(), registry->pending_replacements());
  }
  std::vector<std::string> approved() const { return *registry->approved_identities().identities; }
};

// The life of one device, step by step: what each change shows, which files it writes and what
// it does to the revision.
TEST_F(DeviceRegistryTest, OneDeviceThroughItsStates) {
  const std::string phone = new_identity();
  auto first = registration(phone, 1);
  first.confirmed = true;  // stored unconfirmed whatever the caller says
  auto before = inodes();
  ASSERT_EQ(registry->register_pending(first).value(), 1u);
  EXPECT_EQ(written_since(before), std::pair(true, false));
  auto view = registry->view();
  EXPECT_TRUE(view.has_pending);
  ASSERT_EQ(view.devices->size(), 1u);
  EXPECT_FALSE((*view.devices)[0].confirmed);
  EXPECT_TRUE(approved().empty());
  expect_files_match_memory();

  // The same content again, its confirmed flag included: nothing written, the revision kept.
  before = inodes();
  first.confirmed = false;
  EXPECT_EQ(registry->register_pending(first).value(), 1u);
  EXPECT_EQ(written_since(before), std::pair(false, false));

  // Other content replaces the pending registration in place.
  auto second = registration(phone, 2, "Tablet");
  before = inodes();
  EXPECT_EQ(registry->register_pending(second).value(), 2u);
  EXPECT_EQ(written_since(before), std::pair(true, false));
  EXPECT_EQ(registry->lookup(phone)->display_name, "Tablet");
  EXPECT_EQ(error_text(registry->confirm(phone, first.pairing_id, first.confirmation_request_id)),
            "security validation failed: device confirmation does not match the pending registration");

  before = inodes();
  EXPECT_EQ(registry->confirm(phone, second.pairing_id, second.confirmation_request_id).value(), 3u);
  EXPECT_EQ(written_since(before), std::pair(true, true));  // both files, always
  EXPECT_EQ(approved(), std::vector<std::string>{phone});
  EXPECT_EQ(registry->approved_identities().revision, 3u);
  EXPECT_FALSE(registry->view().has_pending);
  expect_files_match_memory();

  // Confirming a confirmed device without a replacement changes nothing.
  before = inodes();
  EXPECT_EQ(registry->confirm(phone, second.pairing_id, second.confirmation_request_id).value(), 3u);
  EXPECT_EQ(written_since(before), std::pair(false, false));

  // A new registration of a confirmed device waits beside it as a replacement: only the
  // replacements file is written.
  auto third = registration(phone, 3, "Laptop");
  before = inodes();
  EXPECT_EQ(registry->register_pending(third).value(), 4u);
  EXPECT_EQ(written_since(before), std::pair(false, true));
  EXPECT_EQ(approved(), std::vector<std::string>{phone});
  EXPECT_TRUE(registry->view().has_pending);
  EXPECT_EQ(registry->lookup(phone)->display_name, "Laptop");
  EXPECT_EQ((*registry->view().devices)[0].display_name, "Laptop");
  EXPECT_TRUE(registry->devices().at(phone).confirmed);
  expect_files_match_memory();

  // The registered entry's identifiers do not confirm its replacement.
  EXPECT_EQ(error_text(registry->confirm(phone, second.pairing_id, second.confirmation_request_id)),
            "security validation failed: device confirmation does not match the pending registration");
  // Discarding drops the replacement and keeps the confirmed device.
  EXPECT_EQ(registry->discard_pending().value(), true);
  EXPECT_EQ(registry->revision(), 5u);
  EXPECT_EQ(registry->lookup(phone)->display_name, "Tablet");
  EXPECT_EQ(registry->discard_pending().value(), false);
  EXPECT_EQ(registry->revision(), 5u);

  // A replacement confirmed takes the registered entry's place.
  ASSERT_EQ(registry->register_pending(third).value(), 6u);
  EXPECT_EQ(registry->confirm(phone, third.pairing_id, third.confirmation_request_id).value(), 7u);
  EXPECT_TRUE(registry->pending_replacements().empty());
  auto confirmed = third;
  confirmed.confirmed = true;
  EXPECT_EQ(registry->devices().at(phone), confirmed);
  expect_files_match_memory();

  // Withdrawing goes by the registered entry's pairing identifier, not the replacement's.
  auto fourth = registration(phone, 4);
  ASSERT_EQ(registry->register_pending(fourth).value(), 8u);
  EXPECT_EQ(registry->withdraw(phone, fourth.pairing_id).value(), false);
  EXPECT_EQ(registry->withdraw(phone, id_of(9)).value(), false);
  EXPECT_EQ(registry->revision(), 8u);
  EXPECT_EQ(registry->withdraw(phone, third.pairing_id).value(), true);
  EXPECT_EQ(registry->revision(), 9u);
  EXPECT_FALSE(registry->lookup(phone));
  EXPECT_TRUE(registry->pending_replacements().empty());
  EXPECT_FALSE(registry->view().has_pending);
  expect_files_match_memory();

  EXPECT_EQ(error_text(registry->confirm(phone, third.pairing_id, third.confirmation_request_id)),
            "service state error: pending Ostrevane device disappeared");
}

TEST_F(DeviceRegistryTest, RemoveAndDiscard) {
  const std::string kept = new_identity(), waiting = new_identity(), replaced = new_identity();
  for (auto [identity, tag] : {std::pair{kept, 1}, std::pair{replaced, 2}}) {
    auto r = registration(identity, static_cast<std::uint8_t>(tag));
    ASSERT_TRUE(registry->register_pending(r));
    ASSERT_TRUE(registry->confirm(identity, r.pairing_id, r.confirmation_request_id));
  }
  ASSERT_TRUE(registry->register_pending(registration(waiting, 3)));
  ASSERT_TRUE(registry->register_pending(registration(replaced, 4)));
  const auto revision = registry->revision();

  auto before = inodes();
  EXPECT_EQ(registry->remove(new_identity()).value(), false);
  EXPECT_EQ(written_since(before), std::pair(false, false));
  EXPECT_EQ(registry->revision(), revision);

  EXPECT_EQ(registry->discard_pending().value(), true);
  EXPECT_EQ(written_since(before), std::pair(true, true));
  EXPECT_EQ(registry->revision(), revision + 1);
  EXPECT_FALSE(registry->lookup(waiting));
  EXPECT_EQ(registry->lookup(replaced)->pairing_id, id_of(2));
  EXPECT_EQ(approved().size(), 2u);
  expect_files_match_memory();

  // Removing a device with a replacement rewrites both files; without one, the devices file only.
  ASSERT_TRUE(registry->register_pending(registration(replaced, 5)));
  before = inodes();
  EXPECT_EQ(registry->remove(replaced).value(), true);
  EXPECT_EQ(written_since(before), std::pair(true, true));
  before = inodes();
  EXPECT_EQ(registry->remove(kept).value(), true);
  EXPECT_EQ(written_since(before), std::pair(true, false));
  EXPECT_EQ(registry->revision(), revision + 4);
  EXPECT_TRUE(approved().empty());
  EXPECT_FALSE(registry->view().has_pending);
  expect_files_match_memory();
}

TEST_F(DeviceRegistryTest, CapacityCountsRegisteredDevicesOnly) {
  std::vector<std::string> identities;
  home_runtime::DeviceIndex full;
  for (std::size_t i = 0; i < home_runtime::kMaxRegisteredDevices; ++i) {
    identities.push_back(new_identity());
    auto r = registration(identities.back(), 1);
    r.pairing_id[0] = static_cast<std::uint8_t>(i);  // pairing identifiers are unique in a file
    r.pairing_id[1] = 0xEE;
    r.confirmed = i == 0;
    full.emplace(r.client_identity, r);
  }
  registry = home_runtime::DeviceRegistry::create(host, state, std::move(full), {}).value();
  const auto revision = registry->revision();
  EXPECT_EQ(error_text(registry->register_pending(registration(new_identity(), 1))),
            "service state error: Ostrevane device capacity is exhausted");
  EXPECT_EQ(registry->revision(), revision);
  EXPECT_EQ(registry->devices().size(), home_runtime::kMaxRegisteredDevices);
  // A new registration of a registered identity, pending or confirmed, still fits.
  EXPECT_TRUE(registry->register_pending(registration(identities[5], 2, "Renamed")));
  EXPECT_TRUE(registry->register_pending(registration(identities[0], 3, "Replacement")));
  EXPECT_EQ(registry->revision(), revision + 2);
  expect_files_match_memory();
}

// A change that cannot be written leaves memory, the revision and its channel as they were.
TEST_F(DeviceRegistryTest, AFailedWriteChangesNothingInMemory) {
  const std::string phone = new_identity();
  auto first = registration(phone, 1);
  ASSERT_TRUE(registry->register_pending(first));
  const auto devices = registry->devices();
  const auto view = registry->view().devices;
  const auto channel = registry->changes().snapshot();
  auto unchanged = [&] {
    EXPECT_EQ(registry->devices(), devices);
    EXPECT_TRUE(registry->pending_replacements().empty());
    EXPECT_EQ(registry->view().devices, view);  // the very same shared list
    EXPECT_EQ(registry->revision(), 1u);
    EXPECT_EQ(registry->changes().snapshot(), channel);
  };

  // Content the file format refuses: an all-zero identifier, an identity that is not a key.
  auto zero = registration(phone, 2);
  zero.confirmation_request_id = {};
  auto not_a_key = registration("not-a-key", 3);
  for (const auto& bad : {zero, not_a_key}) {
    EXPECT_EQ(error_text(registry->register_pending(bad)), "security validation failed: Ostrevane device registry is invalid");
    unchanged();
  }

  // A directory where the devices file should be: the install fails.
  fs::remove(devices_file);
  fs::create_directory(devices_file);
  EXPECT_NE(error_text(registry->register_pending(registration(phone, 4))), "ok");
  EXPECT_NE(error_text(registry->confirm(phone, first.pairing_id, first.confirmation_request_id)), "ok");
  EXPECT_NE(error_text(registry->remove(phone)), "ok");
  EXPECT_NE(error_text(registry->discard_pending()), "ok");
  unchanged();
  fs::remove(devices_file);

  // The second of two writes fails: the first file stays written, memory stays as it was.
  fs::create_directories(replacements_file);
  EXPECT_NE(error_text(registry->confirm(phone, first.pairing_id, first.confirmation_request_id)), "ok");
  unchanged();
  auto on_disk = files::decode(devices_file).value();
  ASSERT_TRUE(on_disk);
  EXPECT_TRUE(on_disk->devices.at(0).confirmed);
  fs::remove(replacements_file);
  EXPECT_EQ(registry->confirm(phone, first.pairing_id, first.confirmation_request_id).value(), 2u);

  // A state directory that cannot be made.
  auto blocked = home_runtime::DeviceRegistry::create(host, dir.path() / "file" / "state", {}, {}).value();
  support::write_file(dir.path() / "file", "x");
  EXPECT_NE(error_text(blocked->register_pending(registration(phone, 1))), "ok");
  EXPECT_EQ(blocked->revision(), 0u);
  EXPECT_FALSE(blocked->lookup(phone));
}

// Registrations from several threads at once are serialised: every one is committed exactly once
// and the files hold them all.
TEST_F(DeviceRegistryTest, ConcurrentRegistrations) {
  constexpr int kThreads = 8, kEach = 4;
  std::vector<std::vector<std::string>> identities(kThreads);
  for (auto& list : identities)
    for (int i = 0; i < kEach; ++i) list.push_back(new_identity());
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = registration(identities[t][i], static_cast<std::uint8_t>(1 + t * kEach + i));
        if (!registry->register_pending(r)) ++failures;
        (void)registry->view();
        (void)registry->approved_identities();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(registry->revision(), std::uint64_t{kThreads * kEach});
  EXPECT_EQ(registry->changes().snapshot().first, registry->revision());
  EXPECT_EQ(registry->devices().size(), std::size_t{kThreads * kEach});
  expect_files_match_memory();
}

// A removal whose second file write fails (a crash between the two installs has the same
// effect) must leave files a later start still loads: the device's pending replacement is never
// left behind without the registration it replaces.
TEST_F(DeviceRegistryTest, ARemovalCutShortBetweenItsTwoWritesLeavesFilesThatLoad) {
  const std::string phone = new_identity();
  auto first = registration(phone, 1);
  ASSERT_TRUE(registry->register_pending(first));
  ASSERT_TRUE(registry->confirm(phone, first.pairing_id, first.confirmation_request_id));
  ASSERT_TRUE(registry->register_pending(registration(phone, 2)));  // a replacement waits beside it

  // The replacements file is put aside and a non-empty directory takes its place: any install
  // of that file fails, the other file's does not.
  const fs::path aside = dir.path() / "aside.fb";
  fs::rename(replacements_file, aside);
  fs::create_directories(replacements_file / "blocker");
  EXPECT_NE(error_text(registry->remove(phone)), "ok");
  EXPECT_NE(error_text(registry->withdraw(phone, first.pairing_id)), "ok");
  EXPECT_TRUE(registry->lookup(phone));
  fs::remove_all(replacements_file);
  fs::rename(aside, replacements_file);

  auto back = home_runtime::load_device_registry(state, host);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE((*back)->devices().contains(phone));
  expect_files_match_memory();
  EXPECT_EQ(registry->remove(phone).value(), true);
  expect_files_match_memory();
}

// Eight registrations of new identities at once against a registry one short of its capacity:
// exactly one fits, the others are refused as over capacity, and the files hold the one.
TEST_F(DeviceRegistryTest, EightThreadsAtTheCapacityEdge) {
  home_runtime::DeviceIndex almost;
  for (std::size_t i = 0; i + 1 < home_runtime::kMaxRegisteredDevices; ++i) {
    auto r = registration(new_identity(), 1);
    r.pairing_id[0] = static_cast<std::uint8_t>(i);
    r.pairing_id[1] = 0xEE;
    r.confirmed = true;
    almost.emplace(r.client_identity, r);
  }
  registry = home_runtime::DeviceRegistry::create(host, state, std::move(almost), {}).value();
  constexpr int kThreads = 8;
  std::vector<std::string> identities;
  for (int t = 0; t < kThreads; ++t) identities.push_back(new_identity());
  std::vector<std::string> outcomes(kThreads);
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      outcomes[t] = error_text(registry->register_pending(registration(identities[t], static_cast<std::uint8_t>(t + 1))));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 1);
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "service state error: Ostrevane device capacity is exhausted"),
            kThreads - 1);
  EXPECT_EQ(registry->devices().size(), home_runtime::kMaxRegisteredDevices);
  EXPECT_EQ(registry->revision(), 1u);
  expect_files_match_memory();
}

// A confirmation and a removal of one device at once, round after round: whichever goes first,
// at rest the files equal memory and the approved list is exactly the confirmed devices.
TEST_F(DeviceRegistryTest, AConfirmationAndARemovalOfOneDeviceAtOnce) {
  const std::string kept = new_identity();
  auto k = registration(kept, 200);
  ASSERT_TRUE(registry->register_pending(k));
  ASSERT_TRUE(registry->confirm(kept, k.pairing_id, k.confirmation_request_id));
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string phone = new_identity();
    auto r = registration(phone, static_cast<std::uint8_t>(round + 1));
    ASSERT_TRUE(registry->register_pending(r));
    std::string confirmed, removed;
    std::barrier start(2);
    std::thread confirming([&] {
      start.arrive_and_wait();
      confirmed = error_text(registry->confirm(phone, r.pairing_id, r.confirmation_request_id));
    });
    std::thread removing([&] {
      start.arrive_and_wait();
      removed = registry->remove(phone).value_or(false) ? "removed" : "not removed";
    });
    confirming.join();
    removing.join();
    // The removal wins either way: before the confirmation, which then finds nothing, or after it.
    EXPECT_EQ(removed, "removed");
    EXPECT_TRUE(confirmed == "ok" || confirmed == "service state error: pending Ostrevane device disappeared") << confirmed;
    EXPECT_FALSE(registry->lookup(phone));
    std::vector<std::string> confirmed_devices;
    for (const auto& [identity, entry] : registry->devices())
      if (entry.confirmed) confirmed_devices.push_back(identity);
    EXPECT_EQ(approved(), confirmed_devices);
    expect_files_match_memory();
  }
  EXPECT_EQ(approved(), std::vector<std::string>{kept});
}

// A link or a FIFO where a registry file should be is replaced by the new file: nothing is
// written through the link to its target, and the write never opens (or waits on) the FIFO.
TEST_F(DeviceRegistryTest, ALinkOrFifoInPlaceOfAFileIsReplacedNotWrittenThrough) {
  const fs::path outside = dir.path() / "outside.txt";
  support::write_file(outside, "not the registry");
  fs::create_directories(state);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
  };
  const Case cases[] = {
      {"symlink", [&](const fs::path& at) { fs::create_symlink(outside, at); }},
      {"fifo", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
  };
  std::uint8_t tag = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(devices_file);
    fs::remove(replacements_file);
    c.plant(devices_file);
    c.plant(replacements_file);
    const std::string phone = new_identity();
    auto r = registration(phone, tag++);
    ASSERT_TRUE(registry->register_pending(r));
    ASSERT_TRUE(registry->confirm(phone, r.pairing_id, r.confirmation_request_id));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(devices_file)));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(replacements_file)));
    EXPECT_EQ(support::read_text(outside), "not the registry");
    expect_files_match_memory();
  }
}

}  // namespace home_runtime_device_registry_test
