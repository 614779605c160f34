// The small routines of the Home runtime slot, the lease expiry queue, the relay observation
// counts and the pairing identifier, at their edges.
#include <cstdint>
#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "mesh_vpn/admission/client_leases.h"
#include "mesh_vpn/home_runtime/home_runtime.h"
#include "mesh_vpn/home_runtime/runtime_slot.h"
#include "mesh_vpn/pairing/host.h"
#include "relay_lib/telemetry/relay_observations.h"

namespace mesh_vpn_small_routines_test {

using namespace mesh_vpn;

TEST(SmallRoutines, TheRuntimeSlotReadsEmptyWhenItHoldsNothingOrItsLockIsBroken) {
  home_runtime::HomeRuntimeSlot slot;
  EXPECT_FALSE(home_runtime::has_current_runtime(slot));
  EXPECT_FALSE(home_runtime::is_current_runtime(slot, 0));
  slot.runtime = std::make_shared<home_runtime::HomeHostRuntime>();
  slot.generation = 3;
  EXPECT_TRUE(home_runtime::has_current_runtime(slot));
  EXPECT_TRUE(home_runtime::is_current_runtime(slot, 3));
  EXPECT_FALSE(home_runtime::is_current_runtime(slot, 4));
  slot.mutex.poison();
  EXPECT_FALSE(home_runtime::has_current_runtime(slot));
  EXPECT_FALSE(home_runtime::is_current_runtime(slot, 3));
}

TEST(SmallRoutines, ALeaseExpiryNearTheLargestValueSaturatesAndAnEndedLeaseIsNoLongerQueued) {
  constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
  admission::ClientLeases table;
  auto lease = std::make_shared<admission::ClientLease>(
      admission::ClientLease::Fields{.identity = "device", .home = nullptr, .id = 7, .admitted_at = kLargest - 10'000});
  admission::reschedule_lease(table, lease);
  // Saturated (not wrapped round to a past deadline), just below the mark of a lease not queued.
  EXPECT_EQ(lease->queued_deadline.load(), kLargest - 1);
  ASSERT_EQ(table.expiry_queue.size(), 1u);
  EXPECT_EQ(table.expiry_queue.begin()->first, (std::pair<std::uint64_t, std::uint64_t>{kLargest - 1, 7}));
  // A fresh lease moves its one queue entry.
  lease->last_activity.store(1'000);
  admission::reschedule_lease(table, lease);
  ASSERT_EQ(table.expiry_queue.size(), 1u);
  EXPECT_EQ(table.expiry_queue.begin()->first.first, 31'000u);
  // Ended, it is current no more and is not queued again.
  admission::end_device_lease(*lease);
  EXPECT_FALSE(admission::lease_recently_active(*lease, 1'001));
  admission::reschedule_lease(table, lease);
  EXPECT_EQ(table.expiry_queue.begin()->first.first, 31'000u);
}

TEST(SmallRoutines, RelayObservationCounts) {
  relay_lib::telemetry::RelayObservationCounts counts;
  using relay_lib::telemetry::count_relay_observation;
  count_relay_observation(counts, 2, 0, true);
  count_relay_observation(counts, 3, 0, false);
  count_relay_observation(counts, 9, 0, true);  // no such kind: nothing
  EXPECT_EQ(counts.counters, (std::array<std::int64_t, 3>{1, -1, 0}));
  count_relay_observation(counts, 5, 40, true);
  count_relay_observation(counts, 5, 40, true);
  count_relay_observation(counts, 5, 41, true);
  EXPECT_EQ(counts.keys, (std::map<std::uint16_t, std::uint64_t>{{40, 2}, {41, 1}}));
  count_relay_observation(counts, 5, 41, false);  // a count of 1 decremented: the key goes
  count_relay_observation(counts, 5, 40, false);
  count_relay_observation(counts, 5, 42, false);  // never counted: nothing
  EXPECT_EQ(counts.keys, (std::map<std::uint16_t, std::uint64_t>{{40, 1}}));
}

TEST(SmallRoutines, APairingIdentifierOfZerosIsEmpty) {
  pairing::host::PairId zero{};
  auto refused = pairing::host::pairing_id_of(zero);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "VPN protocol error: pairing identifier is empty");
  pairing::host::PairId one{};
  one[15] = 1;
  EXPECT_EQ(pairing::host::pairing_id_of(one), one);
}

}  // namespace mesh_vpn_small_routines_test
