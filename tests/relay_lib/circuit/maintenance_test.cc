// Pool maintenance: shares per owner, retirement of exhausted and aged circuits, trimming by
// rank, and planning that reaches every terminal relay through two first relays.
#include "relay_lib/circuit/maintenance.h"

#include <gtest/gtest.h>

#include <thread>

#include "relay_lib/circuit/health.h"
#include "relay_lib/circuit/identity_difficulty.h"
#include "relay_lib/circuit/pool_fixture.h"

namespace circuit_maintenance_test {

namespace circuit = relay_lib::circuit;
namespace maintenance = relay_lib::circuit::maintenance;
using common::Duration;
using pool_fixture::Pool;
using relay_lib::dht::routing::new_entry;
using Shares = std::vector<std::pair<std::string, std::uint64_t>>;

TEST(PoolMaintenance, SharesOfTheCapacityInOwnerOrder) {
  EXPECT_EQ(maintenance::owner_shares({"c", "a", "b", "a"}, 10), (Shares{{"a", 4}, {"b", 3}, {"c", 3}}));
  EXPECT_EQ(maintenance::owner_shares({"x", "y"}, 1), (Shares{{"x", 1}, {"y", 0}}));
  EXPECT_EQ(maintenance::owner_shares({}, 10), Shares{});
  // A planning run raises the capacity to the owner count first: four owners of a pool of 2.
  Pool p(2);
  EXPECT_EQ(maintenance::run_planning(*p.manager, {"d", "c", "b", "a"}),
            (Shares{{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}}));
  EXPECT_EQ(p.manager->planning_generation.load(), 1u);
  Pool q(10);
  EXPECT_EQ(maintenance::run_planning(*q.manager, {"owner-c", "owner-a", "owner-b"}),
            (Shares{{"owner-a", 4}, {"owner-b", 3}, {"owner-c", 3}}));
}

TEST(PoolMaintenance, ExhaustedAndAgedCircuitsDrainAndLeaveInALaterRun) {
  Pool p(10);
  auto spent = p.insert({"owner", "r1"});
  auto unverified = p.insert({"owner", "r2"});
  auto verified = p.insert({"owner", "r3"});
  p.verify(verified);
  p.manager->circuits->with_mut(spent, [](circuit::CircuitRecord& r) { r.emitted_blocks = r.block_budget; });
  auto draining = [&](const std::string& id) { return p.record(id).draining; };

  p.manager->retire_aged_circuits(1);
  EXPECT_EQ(draining(spent), 1u);  // at once, whatever its age
  EXPECT_FALSE(draining(unverified));
  EXPECT_TRUE(p.manager->circuits->contains(spent));  // never removed in the run that marked it

  p.clock.advance(Duration::from_secs(7'199));
  p.manager->retire_aged_circuits(2);
  EXPECT_FALSE(p.manager->circuits->contains(spent));
  EXPECT_FALSE(draining(unverified));
  p.clock.advance(Duration::from_secs(1));
  p.manager->retire_aged_circuits(3);
  EXPECT_EQ(draining(unverified), 3u);  // 7,200 s without verified identities
  EXPECT_FALSE(draining(verified));
  p.clock.advance(Duration::from_secs(7'199));
  p.manager->retire_aged_circuits(4);
  EXPECT_FALSE(draining(verified));
  p.clock.advance(Duration::from_secs(1));
  p.manager->retire_aged_circuits(5);
  EXPECT_EQ(draining(verified), 5u);  // 14,400 s with them
  EXPECT_FALSE(p.manager->circuits->contains(unverified));
  EXPECT_EQ(p.manager->count_relay_circuits("owner"), 0u);
}

TEST(PoolMaintenance, AtMostHalfThePoolOfEarlierDrainingCircuitsLeavesPerRun) {
  Pool p(10);
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(p.insert({"owner", "r" + std::to_string(i)}));
  for (const auto& id : ids) p.manager->circuits->with_mut(id, [](circuit::CircuitRecord& r) { r.draining = 1; });
  p.manager->retire_aged_circuits(2);
  EXPECT_EQ(p.manager->circuits->size(), 3u);  // max(1, 6 / 2)
  p.manager->retire_aged_circuits(3);
  EXPECT_EQ(p.manager->circuits->size(), 2u);  // max(1, 3 / 2)
  p.manager->retire_aged_circuits(4);
  p.manager->retire_aged_circuits(5);
  EXPECT_EQ(p.manager->circuits->size(), 0u);  // a pool of one still loses it
}

TEST(PoolMaintenance, TrimmingRemovesDrainingThenUnverifiedThenLeastRecentlyActive) {
  Pool p(10);
  auto draining = p.insert({"owner", "r1"});
  auto busy = p.insert({"owner", "r2"});
  auto unverified = p.insert({"owner", "r3"});
  auto quiet = p.insert({"owner", "r4"});
  auto foreign = p.insert({"other", "r1"});
  p.drain(draining);
  for (const auto& id : {draining, busy, quiet}) p.verify(id);
  p.clock.advance(Duration::from_secs(5));
  p.manager->record_emission(busy);  // the most recently active
  EXPECT_EQ(p.manager->count_relay_circuits("owner"), 3u);  // draining ones do not count

  p.manager->trim_relay_circuits("owner", 2);  // ranks (0, 2, 1, 2)
  EXPECT_FALSE(p.manager->circuits->contains(draining));
  EXPECT_FALSE(p.manager->circuits->contains(unverified));
  EXPECT_TRUE(p.manager->circuits->contains(busy));
  EXPECT_TRUE(p.manager->circuits->contains(quiet));
  p.manager->trim_relay_circuits("owner", 1);  // same rank: the least recently active goes
  EXPECT_TRUE(p.manager->circuits->contains(busy));
  EXPECT_FALSE(p.manager->circuits->contains(quiet));
  p.manager->trim_relay_circuits("owner", 5);
  EXPECT_TRUE(p.manager->circuits->contains(foreign));
  EXPECT_EQ(p.manager->circuits->size(), 2u);
}

// The owner reaches first relays f1 and f2 (both with a difficulty policy); f1 leads only to m1,
// f2 to m1 (dearer) and m2 (dearer still); m1 and m2 lead to the terminal relay t.
struct Planning : Pool {
  explicit Planning(bool with_m2 = true) : Pool(10) {
    std::unique_lock lock(manager->topology_graph->lock);
    auto& g = manager->topology_graph->graph;
    g.upsert_node_address(new_entry("owner", "0.0.0.0", 0, 0));
    for (auto r : {"f1", "f2", "m1", "t"}) g.upsert_node_address(new_entry(r, "203.0.113.9", 443, 1));
    g.add_link("owner", "f1", 1'000'000, 1);
    g.add_link("owner", "f2", 1'000'000, 1);
    g.add_link("f1", "m1", 1'000'000, 1);
    g.add_link("f2", "m1", 1'000'000, 2);
    g.add_link("m1", "t", 1'000'000, 1);
    if (with_m2) {
      g.upsert_node_address(new_entry("m2", "203.0.113.9", 443, 1));
      g.add_link("f2", "m2", 1'000'000, 3);
      g.add_link("m2", "t", 1'000'000, 1);
    }
    for (auto r : {"f1", "f2"}) manager->relay_difficulty_policies->insert(r, {.work_quantum = 1, .difficulty = {}});
  }
  // The paths of the owner's circuits by terminal relay, as identity lists without the owner.
  std::map<std::string, std::set<std::vector<std::string>>> paths() const {
    std::map<std::string, std::set<std::vector<std::string>>> out;
    manager->circuits->for_each([&](const std::string&, const circuit::CircuitRecord& r) {
      std::vector<std::string> names;
      for (std::size_t i = 1; i < r.path.size(); ++i) names.push_back(r.path[i].identity);
      out[names.back()].insert(names);
    });
    return out;
  }
};

TEST(PoolMaintenance, PlanningCoversEveryTerminalThroughTwoFirstRelaysAndDisjointMiddles) {
  Planning p;
  const auto generation = p.manager->ensure_relay_circuits("owner", 10);
  EXPECT_EQ(generation, p.manager->topology_generation->load());
  using Set = std::set<std::vector<std::string>>;
  const auto planned = p.paths();
  EXPECT_EQ(planned.at("f1"), (Set{{"f1"}}));  // only one first relay leads there
  EXPECT_EQ(planned.at("f2"), (Set{{"f2"}}));
  EXPECT_EQ(planned.at("m1"), (Set{{"f1", "m1"}, {"f2", "m1"}}));
  EXPECT_EQ(planned.at("m2"), (Set{{"f2", "m2"}}));
  // f2's cheaper way to t shares m1 with f1's: the dearer way through m2 is taken instead.
  EXPECT_EQ(planned.at("t"), (Set{{"f1", "m1", "t"}, {"f2", "m2", "t"}}));
  EXPECT_FALSE(planned.contains("owner"));
  // With every circuit verified, planning again finds everything covered and inserts nothing.
  p.manager->circuits->for_each([&](const std::string& id, const circuit::CircuitRecord&) { p.verify(id); });
  const auto count = p.manager->circuits->size();
  p.manager->plan_relay_circuits("owner", 20, false);
  EXPECT_EQ(p.manager->circuits->size(), count);
}

TEST(PoolMaintenance, APathThroughAUsedMiddleIsTheFallbackWhenNoDisjointOneExists) {
  Planning p(/*with_m2=*/false);
  p.manager->ensure_relay_circuits("owner", 10);
  using Set = std::set<std::vector<std::string>>;
  EXPECT_EQ(p.paths().at("t"), (Set{{"f1", "m1", "t"}, {"f2", "m1", "t"}}));
}

TEST(PoolMaintenance, PlanningStopsAtTheShareOrAFullPoolUnlessForced) {
  Planning p;
  p.manager->ensure_relay_circuits("owner", 2);
  EXPECT_EQ(p.manager->count_relay_circuits("owner"), 2u);
  EXPECT_EQ(p.paths().size(), 2u);  // the first two planned: to f1 and to f2
  EXPECT_EQ(p.manager->ensure_relay_circuits("owner", 2), 2u);  // reached: only the count
  // Draining or quarantined paths are not planned again.
  const auto before = p.paths();
  for (const auto& [terminal, set] : before) {
    auto id = circuit::CircuitStorage::find_by_endpoints(*p.manager, "owner", terminal).value();
    if (terminal == "f1") p.drain(id);
    else ASSERT_TRUE(health_entry(*p.manager, *p.manager->health, id, [&](circuit::CircuitHealth& h) { h.retry_at = p.clock.now; }));
  }
  p.manager->ensure_relay_circuits("owner", 4);
  for (const auto& [terminal, set] : before)
    EXPECT_EQ(p.paths().at(terminal), set) << terminal;  // nothing new toward them
  EXPECT_EQ(p.manager->count_relay_circuits("owner"), 4u);  // the quarantined one counts, the draining one not
  EXPECT_FALSE(p.paths().at("m1").contains({"f2", "m1"}));
  // Forced planning ignores the counts (a share of 0 here) and inserts in Replace mode: the new
  // path through f2 to m1 takes the place of the owner's longer circuit.
  const auto size = p.manager->circuits->size();
  p.manager->plan_relay_circuits("owner", 0, false);
  EXPECT_FALSE(p.paths().at("m1").contains({"f2", "m1"}));
  p.manager->plan_relay_circuits("owner", 0, true);
  EXPECT_TRUE(p.paths().at("m1").contains({"f2", "m1"}));
  EXPECT_FALSE(p.paths().contains("t"));
  EXPECT_EQ(p.manager->circuits->size(), size);
}

}  // namespace circuit_maintenance_test

namespace circuit_maintenance_test {

// The targets' budget shared in byte order, and runs on eight threads at once each taking a
// planning generation of its own.
TEST(PoolMaintenance, TargetsShareTheBudgetAndConcurrentRunsTakeDistinctGenerations) {
  Pool p(5);
  EXPECT_EQ(maintenance::run_planning(*p.manager, {"B", "A", "B"}), (Shares{{"A", 3}, {"B", 2}}));
  Pool q(5);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { (void)maintenance::run_planning(*q.manager, {"A", "B"}); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(q.manager->planning_generation.load(), 8u);
}

}  // namespace circuit_maintenance_test

namespace circuit_maintenance_test {

// Forced planning replaces an owner's longer circuit by a shorter planned one whatever the counts
// say. The first run forces; a repeat over an unchanged topology does not, so a longer circuit
// placed since stays; a topology change forces again.
TEST(PoolMaintenance, AnUnchangedRepeatForcesNothingAndATopologyChangeForcesAgain) {
  Pool p(1);
  {
    std::unique_lock lock(p.manager->topology_graph->lock);
    auto& g = p.manager->topology_graph->graph;
    g.upsert_node_address(new_entry("owner", "0.0.0.0", 0, 0));
    for (auto r : {"f1", "m1", "t"}) g.upsert_node_address(new_entry(r, "203.0.113.9", 443, 1));
    g.add_link("owner", "f1", 1'000'000, 1);
    g.add_link("f1", "m1", 1'000'000, 1);
    g.add_link("m1", "t", 1'000'000, 1);
  }
  p.manager->relay_difficulty_policies->insert("f1", {.work_quantum = 1, .difficulty = {}});
  auto paths = [&] {
    std::set<std::vector<std::string>> out;
    p.manager->circuits->for_each([&](const std::string&, const circuit::CircuitRecord& r) {
      std::vector<std::string> names;
      for (const auto& hop : r.path) names.push_back(hop.identity);
      out.insert(names);
    });
    return out;
  };
  using Paths = std::set<std::vector<std::string>>;
  const std::vector<std::string> shortest{"owner", "f1"}, longest{"owner", "f1", "m1", "t"};
  auto place_longest = [&] {
    p.clock.advance(Duration::from_secs(1));  // newer than the circuit there: trimming keeps it
    circuit::Path hops;
    for (const auto& name : longest) hops.push_back(new_entry(name, "203.0.113.9", 443, name == "owner" ? 0 : 1));
    const auto id = p.place(std::move(hops));
    p.manager->circuits->with_mut(id, [](circuit::CircuitRecord& r) { r.block_budget = 1'000; });  // not exhausted
  };
  EXPECT_EQ(maintenance::run_planning(*p.manager, {"owner"}), (Shares{{"owner", 1}}));
  EXPECT_EQ(paths(), (Paths{shortest}));

  place_longest();
  (void)maintenance::run_planning(*p.manager, {"owner"});
  EXPECT_EQ(paths(), (Paths{longest}));  // trimmed to the share; nothing forced

  p.manager->topology_generation->fetch_add(1);
  (void)maintenance::run_planning(*p.manager, {"owner"});
  EXPECT_EQ(paths(), (Paths{shortest}));
}

}  // namespace circuit_maintenance_test

