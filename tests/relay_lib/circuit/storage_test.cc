#include "relay_lib/circuit/storage.h"

#include <gtest/gtest.h>

#include "common/rt/notify.h"
#include "relay_lib/circuit/health.h"
#include "relay_lib/circuit/pool_fixture.h"
#include "relay_lib/circuit/route/lease.h"

namespace circuit_storage_test {

using pool_fixture::Pool;
using pool_fixture::path;
using relay_lib::circuit::CircuitStorage;
using relay_lib::circuit::InsertMode;
using relay_lib::circuit::RouteLease;

TEST(CircuitStorage, RefusesInvalidPathsAndHopCountsOutsideTheRange) {
  Pool p;
  auto refused = [&](relay_lib::circuit::Path candidate) {
    return !CircuitStorage::insert_circuit(*p.manager, std::move(candidate), InsertMode::Add);
  };
  EXPECT_TRUE(refused(path({"owner"})));
  auto not_relay = path({"owner", "r1", "r2"});
  not_relay[2].node_kind = 0;
  EXPECT_TRUE(refused(not_relay));
  EXPECT_TRUE(refused(path({"owner", "r1", "r2", "r1"})));
  EXPECT_TRUE(refused(path({"owner", "r1", "r2", "r3", "r4"})));  // 4 relay hops, above 3
  p.manager->set_hop_range(1, 1);
  EXPECT_TRUE(refused(path({"owner", "r1", "r2"})));
  EXPECT_FALSE(refused(path({"owner", "r1"})));
  EXPECT_EQ(CircuitStorage::count_circuits(*p.manager), 1u);
}

TEST(CircuitStorage, AnEqualPathReturnsItsCircuitWithoutAnnouncingAnything) {
  Pool p(1);
  auto id = p.insert({"owner", "r1", "r2"});
  auto record = p.record(id);
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(record.session_slot, 0u);
  EXPECT_EQ(record.block_budget, 100'000u);
  EXPECT_EQ(p.manager->topology_generation_value(), 1u);
  p.drain(id);
  auto waiter = p.manager->topology_changed->waiter();
  for (auto mode : {InsertMode::Add, InsertMode::AddIfRoom, InsertMode::Rotate, InsertMode::ReuseOrAdd})
    EXPECT_EQ(CircuitStorage::insert_circuit(*p.manager, path({"owner", "r1", "r2"}), mode), id);
  EXPECT_EQ(p.manager->topology_generation_value(), 1u);
  EXPECT_EQ(CircuitStorage::count_circuits(*p.manager), 1u);
  EXPECT_FALSE(waiter.notified());
  // At capacity with another path: AddIfRoom refuses and changes nothing.
  EXPECT_FALSE(CircuitStorage::insert_circuit(*p.manager, path({"owner", "r3"}), InsertMode::AddIfRoom));
  EXPECT_TRUE(p.manager->circuits->contains(id));
}

TEST(CircuitStorage, ReuseOrAddTakesAnyCircuitWithTheSameEndpoints) {
  Pool p;
  auto id = p.insert({"owner", "r1", "r9"});
  EXPECT_EQ(CircuitStorage::insert_circuit(*p.manager, path({"owner", "r2", "r3", "r9"}), InsertMode::ReuseOrAdd), id);
  p.drain(id);  // a draining circuit is not reused by endpoints
  auto other = CircuitStorage::insert_circuit(*p.manager, path({"owner", "r2", "r9"}), InsertMode::ReuseOrAdd);
  ASSERT_TRUE(other);
  EXPECT_NE(*other, id);
}

TEST(CircuitStorage, RotateEvictsDrainingFirstThenTheLongestUnused) {
  Pool p(2);
  auto draining = p.insert({"owner", "r1"});
  auto verified = p.insert({"owner", "r2"});
  p.verify(verified);
  p.drain(draining);
  auto rotated = p.insert({"owner", "r3"}, InsertMode::Rotate);
  EXPECT_FALSE(p.manager->circuits->contains(draining));
  EXPECT_TRUE(p.manager->circuits->contains(verified));

  Pool q(2);
  auto older = q.insert({"owner", "r1"});
  q.clock.advance(common::Duration::from_secs(1));
  auto newer = q.insert({"owner", "r2"});
  q.clock.advance(common::Duration::from_secs(1));
  q.manager->record_emission(older);  // now used more recently than `newer` was created
  q.insert({"owner", "r3"}, InsertMode::Rotate);
  EXPECT_TRUE(q.manager->circuits->contains(older));
  EXPECT_FALSE(q.manager->circuits->contains(newer));
  (void)rotated;
}

TEST(CircuitStorage, LeasedOrReservedCircuitsSurviveAddAndReplaceButNotRotate) {
  Pool p(2);
  auto leased = p.insert({"owner", "r1", "r2"});
  auto reserved = p.insert({"owner", "r3", "r4"});
  p.manager->route_leases->insert(relay_lib::circuit::RouteKey{1}, RouteLease{leased});
  p.manager->verification_reservations->try_insert(reserved, {});
  for (auto mode : {InsertMode::Add, InsertMode::Replace})
    EXPECT_FALSE(CircuitStorage::insert_circuit(*p.manager, path({"owner", "r5"}), mode));
  EXPECT_EQ(CircuitStorage::count_circuits(*p.manager), 2u);
  // Only longer circuits of the same owner are candidates: none here for a 3-hop path either.
  p.manager->route_leases->clear();
  EXPECT_FALSE(CircuitStorage::insert_circuit(*p.manager, path({"owner", "r5", "r6"}), InsertMode::Add));
  EXPECT_FALSE(CircuitStorage::insert_circuit(*p.manager, path({"other", "r5"}), InsertMode::Add));
  auto added = CircuitStorage::insert_circuit(*p.manager, path({"owner", "r5"}), InsertMode::Add);
  ASSERT_TRUE(added);
  EXPECT_FALSE(p.manager->circuits->contains(leased));  // no longer leased: evicted
  EXPECT_TRUE(p.manager->circuits->contains(reserved));
  EXPECT_TRUE(CircuitStorage::insert_circuit(*p.manager, path({"owner", "r7"}), InsertMode::Rotate));
  EXPECT_EQ(CircuitStorage::count_circuits(*p.manager), 2u);
}

TEST(CircuitStorage, ReplaceBelowCapacityNeedsALongerCircuitOfTheOwner) {
  Pool p(4);
  p.insert({"owner", "r1"});
  EXPECT_FALSE(CircuitStorage::insert_circuit(*p.manager, path({"owner", "r2"}), InsertMode::Replace));
  auto longer = p.insert({"owner", "r3", "r4"});
  EXPECT_TRUE(CircuitStorage::insert_circuit(*p.manager, path({"owner", "r2"}), InsertMode::Replace));
  EXPECT_FALSE(p.manager->circuits->contains(longer));
}

TEST(CircuitStorage, FreedSlotsAreReusedSmallestFirst) {
  Pool p;
  auto a = p.insert({"owner", "r0"});
  auto b = p.insert({"owner", "r1"});
  auto c = p.insert({"owner", "r2"});
  EXPECT_EQ(p.record(c).session_slot, 2u);
  ASSERT_EQ(p.manager->circuit_revision(b), 0u);
  auto removed = CircuitStorage::remove_circuit(*p.manager, b);
  ASSERT_TRUE(removed);
  EXPECT_FALSE(p.manager->revisions.contains(b));
  EXPECT_EQ(removed->session_slot, 1u);
  EXPECT_EQ(p.record(p.insert({"owner", "r3"})).session_slot, 1u);
  EXPECT_EQ(p.record(p.insert({"owner", "r4"})).session_slot, 3u);
  EXPECT_FALSE(CircuitStorage::remove_circuit(*p.manager, b));
  (void)a;
}

TEST(CircuitStorage, RemovingThroughARelayTakesOnlyCircuitsWhoseFirstRelayItIs) {
  Pool p;
  auto a = p.insert({"owner", "r1", "r2"});
  auto b = p.insert({"owner", "r1", "r3"});
  auto c = p.insert({"owner", "r4", "r1"});
  p.manager->health->insert(a, {});
  EXPECT_EQ(CircuitStorage::remove_circuits_through_relay(*p.manager, "r1"), 2u);
  EXPECT_FALSE(p.manager->circuits->contains(a));
  EXPECT_FALSE(p.manager->circuits->contains(b));
  EXPECT_FALSE(p.manager->health->contains(a));
  EXPECT_TRUE(p.manager->circuits->contains(c));
  EXPECT_EQ(CircuitStorage::remove_circuits_through_relay(*p.manager, "r2"), 0u);
}

TEST(CircuitStorage, VerifiedIdentitiesAndAcknowledgementsAreCountedOnce) {
  Pool p;
  auto id = p.insert({"owner", "r1"});
  p.verify(id, "peer");
  p.verify(id, "peer");
  EXPECT_EQ(p.manager->quality_generation.load(), 1u);
  p.verify("unknown", "peer");
  p.manager->record_acknowledgement(id);
  p.manager->record_acknowledgement("unknown");
  EXPECT_EQ(p.record(id).acknowledged_blocks, 1u);
  EXPECT_EQ(p.manager->quality_generation.load(), 1u);
}

}  // namespace circuit_storage_test
