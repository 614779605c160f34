/*
 * Drives the device allowlist from the Home runtime's registry to the admission state and checks
 * what that does to live sessions. Tests change the registry, then run a single application, a
 * locked update or the long-running task, and read the outcome from the installed list, the lease
 * table and its change counter. Coroutines advance on the test's own thread, in `spawn`, `run` and
 * `poll`, so a test can hold a lock or change the registry at an exact point between two steps.
 * One test adds a second thread, which touches only the registry.
 */
#include "mesh_vpn/home_runtime/allowlist.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "mesh_vpn/home_runtime/home_runtime.h"
#include "mesh_vpn/pairing/host.h"
#include "mesh_vpn_runtime/admission/admission_fixture.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "support/temp_dir.h"

namespace home_runtime_allowlist_test {
namespace home_runtime = mesh_vpn::home_runtime;
namespace admission = mesh_vpn::admission;
namespace asymmetric = relay_lib::crypto::asymmetric;
using home_runtime::DeviceRegistration;
using home_runtime::EnrollingDevice;

std::string new_identity() { return asymmetric::encode_identity(asymmetric::generate_signing_key().second); }

// `tag` makes both identifiers predictable: tag 1 fills the pairing id with 1 and the confirmation
// request id with 101, so a test can rebuild them without keeping the registration. Devices in one
// test need different tags to have different identifiers.
DeviceRegistration registration(const std::string& identity, std::uint8_t tag, bool confirmed) {
  DeviceRegistration d;
  d.client_identity = identity;
  d.display_name = "Phone";
  d.pairing_id.fill(tag);
  d.confirmation_request_id.fill(static_cast<std::uint8_t>(tag + 100));
  d.confirmed = confirmed;
  return d;
}

// A Home runtime with a registry in a temporary state directory, beside a run's admission state
// on a hand-polled io_context.
class AllowlistTest : public ::testing::Test, protected admission::testing::AdmissionFixture {
 protected:
  support::TempDir dir;
  std::shared_ptr<home_runtime::HomeHostRuntime> runtime = std::make_shared<home_runtime::HomeHostRuntime>();
  int observed = 0;

  void SetUp() override {
    make_state();
    runtime->host_identity = new_identity();
    runtime->device_registry = home_runtime::DeviceRegistry::create(runtime->host_identity, dir.path(), {}, {}).value();
    runtime->pairing = std::make_shared<home_runtime::PairingHost>();
    for (auto& lock : runtime->operation_locks) lock = std::make_shared<common::rt::Semaphore>(1);
    runtime->status = mesh_vpn::status::VpnRuntimeState::create();
    runtime->status->set_observer([this] { ++observed; });
    // Zeroed last, so tests count notifications from a known start even if setting the observer
    // has already called it.
    observed = 0;
  }

  home_runtime::DeviceRegistry& registry() { return *runtime->device_registry; }
  // Registers and confirms a device.
  void confirmed(const std::string& identity, std::uint8_t tag) {
    auto r = registration(identity, tag, false);
    // Registering and confirming are separate registry changes, and the second repeats the
    // identifiers given to the first. A failed assertion here leaves only this helper, so the
    // calling test carries on and may show further failures.
    ASSERT_TRUE(registry().register_pending(r));
    ASSERT_TRUE(registry().confirm(identity, r.pairing_id, r.confirmation_request_id));
  }
  // Runs one application to its end, without taking the allowlist lock first. The result is true
  // when the list was installed, false when the enrolling device does not match the registry, and
  // an error when `enabled` is false.
  common::Result<bool, mesh_vpn::VpnError> apply(std::optional<EnrollingDevice> enrolling = std::nullopt,
                                                 bool enabled = true) {
    return run(home_runtime::apply_device_allowlist(*runtime, *state, std::move(enrolling), enabled));
  }
  // Needs the list to be free for reading, because the result of `try_read` is dereferenced
  // unchecked. The same holds for `admitted` and the lease table.
  admission::DeviceAllowlist allowlist() { return **state->device_allowlist.try_read(); }
  bool admits(const std::string& identity) { return admission::allowlist_admits(allowlist(), identity); }
  // Asks the lease table, not the list: a guest admitted by password has a session here although
  // the list does not contain its identity.
  bool admitted(const std::string& identity) { return (*state->leases.try_read())->by_identity.contains(identity); }
  std::uint64_t table_changes() const { return state->first_watch.snapshot().second; }
};

TEST_F(AllowlistTest, InstallsTheConfirmedDevicesAndRetiresEveryOtherSession) {
  const std::string phone = new_identity(), laptop = new_identity(), stranger = new_identity(),
                    guest = new_identity(), waiting = new_identity();
  confirmed(phone, 1);
  confirmed(laptop, 2);
  // Registered but never confirmed, so it counts like the stranger and its session is to be
  // retired as well.
  ASSERT_TRUE(registry().register_pending(registration(waiting, 3, false)));
  index(lease(phone, 2, true, 0x51));
  index(lease(laptop, 3, true, 0x52));
  const auto stranger_lease = lease(stranger, 4, true, 0x53);
  index(stranger_lease);
  index(lease(waiting, 5, true, 0x54));
  // Absent from the registry, yet it must outlive both applications, since it was admitted by
  // password and not by identity.
  index(lease(guest, 6, true, 0x55, /*password_admitted=*/true));
  // Taken while the session is live, as a waiter would have it, so the check below is on a token
  // handed out before the retirement.
  auto revoked = stranger_lease->home->authorization()->revocation();

  // Read after the leases are indexed, so the difference covers the application alone: two
  // sessions are retired but one change is signalled.
  const auto changes = table_changes();
  ASSERT_EQ(apply(), true);
  EXPECT_TRUE(allowlist()->pub_key_whitelist_enabled());
  EXPECT_EQ(allowlist()->pub_key_whitelist(), (std::set<std::string>{phone, laptop}));
  EXPECT_FALSE(allowlist()->ip_whitelist_enabled() || allowlist()->ip_blacklist_enabled() ||
               allowlist()->pub_key_blacklist_enabled());
  EXPECT_TRUE(admitted(phone) && admitted(laptop) && admitted(guest));
  EXPECT_FALSE(admitted(stranger) || admitted(waiting));
  EXPECT_EQ((*state->leases.try_read())->retired_sessions.size(), 2u);  // left for the packet device
  EXPECT_EQ(table_changes(), changes + 1);
  // A retired session's waiters are woken, and whoever still holds its lease finds it no longer
  // current, at once.
  EXPECT_TRUE(revoked.is_cancelled());
  EXPECT_EQ(stranger_lease->last_activity.load(), admission::kNoActivity);
  EXPECT_FALSE(admission::lease_recently_active(*stranger_lease, state->clock_millis()));

  // The last devices removed: the allowlist stays on and admits nobody.
  ASSERT_TRUE(registry().remove(phone).value());
  ASSERT_TRUE(registry().remove(laptop).value());
  ASSERT_EQ(apply(), true);
  EXPECT_TRUE(allowlist()->pub_key_whitelist_enabled());
  EXPECT_TRUE(allowlist()->pub_key_whitelist().empty());
  EXPECT_FALSE(admits(phone));
  EXPECT_FALSE(admitted(phone) || admitted(laptop));
  EXPECT_TRUE(admitted(guest));

  // Nothing more to retire: the change is still signalled, once per application.
  const auto quiet = table_changes();
  ASSERT_EQ(apply(), true);
  EXPECT_EQ(table_changes(), quiet + 1);
}

// The registry's own allowlist under the lock: an update waits for whoever holds it, and two at
// once run one after the other, the second on the first's result.
TEST_F(AllowlistTest, UpdatesTakeTheLockAndRunOneAfterTheOther) {
  const std::string phone = new_identity(), tablet = new_identity();
  confirmed(phone, 1);
  auto held = home_runtime::allowlist_lock(*runtime).try_acquire();
  ASSERT_TRUE(held);
  auto first = spawn(home_runtime::update_device_allowlist(*runtime, *state));
  auto second = spawn(home_runtime::update_device_allowlist(*runtime, *state));
  for (int i = 0; i < 10; ++i) poll();
  EXPECT_NE(first.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_FALSE(admits(phone)) << "nothing installed while the lock is held";
  // Confirmed after both updates were started. The final list has the tablet as well, which shows
  // that a waiting update works from the registry as it is once the lock is free, not as it was
  // when the update was called.
  confirmed(tablet, 2);
  const auto changes = table_changes();
  held->release();
  // The bound turns a lost wake-up into a failed assertion instead of a hang. Waiting for the
  // second update is enough, because it runs after the first.
  for (int i = 0; i < 100 && second.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i) poll();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(first.get().value().has_value());
  EXPECT_TRUE(second.get().value().has_value());
  EXPECT_EQ(allowlist()->pub_key_whitelist(), (std::set<std::string>{phone, tablet}));
  EXPECT_EQ(table_changes(), changes + 2);
  EXPECT_TRUE(home_runtime::allowlist_lock(*runtime).try_acquire()) << "released";

  // The lock gone with the runtime's shutdown: the error, and the installed allowlist kept.
  runtime->operation_locks[home_runtime::kAllowlistLock].reset();
  auto closed = run(home_runtime::update_device_allowlist(*runtime, *state));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "service state error: Ostrevane device allowlist lock closed");
  EXPECT_EQ(allowlist()->pub_key_whitelist(), (std::set<std::string>{phone, tablet}));
}

TEST_F(AllowlistTest, AnEnrollingDeviceIsAdmittedOnlyWithBothOfItsIdentifiers) {
  const std::string phone = new_identity(), tablet = new_identity();
  confirmed(phone, 1);
  const auto pending = registration(tablet, 2, false);
  ASSERT_TRUE(registry().register_pending(pending));
  ASSERT_EQ(apply(), true);
  const auto before = allowlist();

  auto other = [](std::uint8_t tag) {
    home_runtime::PairingIdentifier id;
    id.fill(tag);
    return id;
  };
  struct Case {
    const char* name;
    EnrollingDevice device;
  };
  // Each case is wrong in exactly one of the three parts: the registered tablet has pairing bytes
  // of 2 and confirmation bytes of 102, and 9 matches neither.
  const Case refused[] = {
      {"another pairing", {tablet, other(9), pending.confirmation_request_id}},
      {"another confirmation request", {tablet, pending.pairing_id, other(9)}},
      {"not registered", {new_identity(), pending.pairing_id, pending.confirmation_request_id}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(apply(c.device), false);
    EXPECT_EQ(allowlist(), before);  // nothing installed
  }

  // With all three parts right, the tablet is listed although the registry still has it as
  // pending.
  EXPECT_EQ(apply(EnrollingDevice{tablet, pending.pairing_id, pending.confirmation_request_id}), true);
  EXPECT_EQ(allowlist()->pub_key_whitelist(), (std::set<std::string>{phone, tablet}));
  // A confirmed device given as enrolling is listed once.
  EXPECT_EQ(apply(EnrollingDevice{phone, other(1), other(101)}), true);
  // The tablet has dropped out again: it is still only pending, and an enrolling device is listed
  // just for the application that names it. The identifiers 1 and 101 are those the phone's tag
  // produced.
  EXPECT_EQ(allowlist()->pub_key_whitelist(), (std::set<std::string>{phone}));

  auto disabled = apply(std::nullopt, false);
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().text(), "security validation failed: Device allowlist cannot be disabled");
  EXPECT_TRUE(allowlist()->pub_key_whitelist_enabled());
}

// A registry change while an application waits for the run's locks: the application goes round
// again and ends with the registry's final state.
TEST_F(AllowlistTest, ARegistryChangeDuringAnApplicationGivesASecondPass) {
  const std::string phone = new_identity(), tablet = new_identity();
  confirmed(phone, 1);
  {
    // Holding the lease table for writing stops the application after it has started, which opens
    // the gap for a registry change.
    auto held = state->leases.try_write();
    ASSERT_TRUE(held);
    auto applying = spawn(home_runtime::apply_device_allowlist(*runtime, *state, std::nullopt, true));
    confirmed(tablet, 2);
    held->release();
    for (int i = 0; i < 100 && applying.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i) poll();
    ASSERT_EQ(applying.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(applying.get().value(), true);
  }
  EXPECT_EQ(allowlist()->pub_key_whitelist(), (std::set<std::string>{phone, tablet}));

  // The enrolling device withdrawn meanwhile: the second pass answers not applied.
  const auto pending = registration(new_identity(), 3, false);
  ASSERT_TRUE(registry().register_pending(pending));
  {
    auto held = state->leases.try_write();
    ASSERT_TRUE(held);
    std::optional<EnrollingDevice> enrolling =
        EnrollingDevice{pending.client_identity, pending.pairing_id, pending.confirmation_request_id};
    auto applying = spawn(home_runtime::apply_device_allowlist(*runtime, *state, enrolling, true));
    // The application began while the device was still pending, so only a fresh look at the
    // registry after the wait can give false.
    ASSERT_TRUE(registry().withdraw(pending.client_identity, pending.pairing_id).value());
    held->release();
    for (int i = 0; i < 100 && applying.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i) poll();
    ASSERT_EQ(applying.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(applying.get().value(), false);
  }
}

TEST_F(AllowlistTest, TheTaskFollowsTheRegistryAndThePairingChanges) {
  const std::string phone = new_identity(), tablet = new_identity();
  confirmed(phone, 1);
  common::rt::CancellationToken token;
  // `spawn` runs the task up to its first wait, so the start-up application is already done when
  // the checks below run without a poll.
  auto task = spawn(home_runtime::allowlist_task(runtime, state, token));
  // Start-up: applied once, nobody told.
  EXPECT_TRUE(admits(phone));
  EXPECT_FALSE(admits(tablet));
  EXPECT_EQ(observed, 0);

  // Two commits before the task runs again: one application, one notification.
  confirmed(tablet, 2);
  poll();
  EXPECT_TRUE(admits(tablet));
  EXPECT_EQ(observed, 1);

  // A pairing change: told (the change leaves one stored wake-up, which may tell once more),
  // nothing applied.
  const auto installed = allowlist();
  mesh_vpn::pairing::host::notify_changed(*runtime->pairing);
  poll();
  EXPECT_GE(observed, 2);
  EXPECT_LE(observed, 3);
  EXPECT_EQ(allowlist(), installed);

  token.cancel();
  poll();
  ASSERT_EQ(task.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto ended = task.get();
  // There are two levels: the optional says whether the coroutine produced a result at all, the
  // inner value whether it ended well. Cancellation counts as a good end.
  ASSERT_TRUE(ended && *ended) << (ended ? ended->error().text() : "no result");
}

// Registry changes from another thread while the task applies: whatever the interleaving, once
// the changes stop the run admits exactly the registry's confirmed devices.
TEST_F(AllowlistTest, TheTaskCatchesUpWithChangesFromAnotherThread) {
  std::vector<std::string> identities;
  for (int i = 0; i < 24; ++i) identities.push_back(new_identity());
  common::rt::CancellationToken token;
  auto task = spawn(home_runtime::allowlist_task(runtime, state, token));
  std::atomic<bool> done = false;
  std::thread writer([&] {
    for (std::size_t i = 0; i < identities.size(); ++i) {
      auto r = registration(identities[i], static_cast<std::uint8_t>(i + 1), false);
      // A failure is not asserted on this thread; it shows later as a wrong number of expected
      // devices.
      if (registry().register_pending(r)) (void)registry().confirm(identities[i], r.pairing_id, r.confirmation_request_id);
      // At i = 2, 5, ..., 23 the device before the current one is removed: 8 removals from 24
      // leave the 16 expected below.
      if (i % 3 == 2) (void)registry().remove(identities[i - 1]);
    }
    done = true;
  });
  while (!done) {
    poll();
    std::this_thread::yield();
  }
  writer.join();
  // Read only after the join: the range takes its begin and end from two separate calls, which
  // have to refer to the same unchanged list.
  std::set<std::string> expected(registry().approved_identities().identities->begin(),
                                 registry().approved_identities().identities->end());
  ASSERT_EQ(expected.size(), 16u);
  // The last changes may have come after the loop's final poll, so the task gets up to 100 more
  // polls to catch up.
  for (int i = 0; i < 100 && allowlist()->pub_key_whitelist() != expected; ++i) poll();
  EXPECT_EQ(allowlist()->pub_key_whitelist(), expected);
  token.cancel();
  poll();
  ASSERT_EQ(task.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto ended = task.get();
  ASSERT_TRUE(ended && *ended) << (ended ? ended->error().text() : "no result");
}

TEST_F(AllowlistTest, TheTaskEndsWhenTheRegistryGoes) {
  common::rt::CancellationToken token;
  auto task = spawn(home_runtime::allowlist_task(runtime, state, token));
  ASSERT_NE(task.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  // Drops the runtime's reference. For the task to notice, it must not keep the registry alive
  // itself while it waits for changes.
  runtime->device_registry.reset();
  poll();
  ASSERT_EQ(task.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto ended = task.get();
  // Unlike after a cancellation, the result present is an error, so a caller can tell a lost
  // registry from an ordered stop.
  ASSERT_TRUE(ended && !*ended);
  EXPECT_EQ(ended->error().text(), "service state error: Ostrevane device registry change channel closed");
}

}  // namespace home_runtime_allowlist_test
