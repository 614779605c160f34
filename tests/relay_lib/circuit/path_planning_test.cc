#include <random>

#include <gtest/gtest.h>

#include "relay_lib/circuit/identity_difficulty.h"
#include "relay_lib/circuit/pool_fixture.h"
#include "relay_lib/circuit/route_graph.h"

namespace circuit_path_planning_test {

namespace circuit = relay_lib::circuit;
using circuit::RouteGraph;
using relay_lib::dht::routing::new_entry;
using Names = std::vector<std::string>;

void relay(RouteGraph& g, const std::string& name, bool usable = true) {
  g.upsert_node_address(new_entry(name, usable ? "203.0.113.5" : "0.0.0.0", usable ? 443 : 0, 1));
}

TEST(PathPlanning, FindPathTakesTheCheapestThenTheShortest) {
  RouteGraph g;
  for (auto n : {"a", "b", "c", "d"}) relay(g, n);
  g.upsert_node_address(new_entry("plain", "203.0.113.6", 443, 0));  // not a relay
  relay(g, "hidden", false);                                          // no usable address
  g.add_link("s", "a", 100, 1);
  g.add_link("a", "b", 100, 1);
  g.add_link("b", "d", 100, 1);
  g.add_link("a", "c", 100, 2);
  g.add_link("c", "d", 100, 0);  // s-a-c-d costs 3 like s-a-b-d, with as many links
  g.add_link("s", "d", 100, 3);  // as cheap, fewer links
  EXPECT_EQ(g.find_path("s", "d", 0, 3, nullptr, nullptr), (Names{"s", "d"}));
  EXPECT_EQ(g.find_path("s", "d", 0, 0, nullptr, nullptr), std::nullopt);
  EXPECT_EQ(g.find_path("s", "s", 0, 3, nullptr, nullptr), std::nullopt);
  EXPECT_EQ(g.find_path("s", "d", 101, 3, nullptr, nullptr), std::nullopt);  // every link too thin
  g.add_link("s", "d", 100, 4);  // now dearer: of the two 3-link paths of cost 3, s-a-b-d reaches d first
  EXPECT_EQ(g.find_path("s", "d", 0, 3, nullptr, nullptr), (Names{"s", "a", "b", "d"}));
  EXPECT_EQ(g.find_path("s", "d", 0, 2, nullptr, nullptr), (Names{"s", "d"}));

  // A cost that would wrap 64 bits ends the path instead.
  RouteGraph wide;
  relay(wide, "m");
  relay(wide, "z");
  wide.add_link("s", "m", 100, std::numeric_limits<std::uint64_t>::max() - 1);
  wide.add_link("m", "z", 100, 2);
  EXPECT_EQ(wide.find_path("s", "z", 0, 3, nullptr, nullptr), std::nullopt);
  wide.add_link("m", "z", 100, 1);
  EXPECT_EQ(wide.find_path("s", "z", 0, 3, nullptr, nullptr), (Names{"s", "m", "z"}));

  // Intermediate nodes must be relays with a usable address; the destination only needs the address.
  RouteGraph h;
  relay(h, "r");
  h.upsert_node_address(new_entry("plain", "203.0.113.6", 443, 0));
  relay(h, "hidden", false);
  h.add_link("s", "plain", 100, 1);
  h.add_link("plain", "r", 100, 1);
  h.add_link("s", "hidden", 100, 1);
  h.add_link("hidden", "r", 100, 1);
  EXPECT_EQ(h.find_path("s", "r", 0, 3, nullptr, nullptr), std::nullopt);
  EXPECT_EQ(h.find_path("s", "plain", 0, 3, nullptr, nullptr), (Names{"s", "plain"}));
  EXPECT_EQ(h.find_path("s", "hidden", 0, 3, nullptr, nullptr), std::nullopt);

  // The first-hop set restricts only the first link, the avoid set only the inner ones.
  RouteGraph::NameSet first{"b"}, none, inner{"b", "c"}, first_link{"a", "d"};
  EXPECT_EQ(g.find_path("s", "d", 0, 3, &none, nullptr), std::nullopt);
  EXPECT_EQ(g.find_path("s", "d", 0, 3, &first, nullptr), std::nullopt);  // s has no link to b
  g.add_link("s", "b", 100, 9);
  EXPECT_EQ(g.find_path("s", "d", 0, 3, &first, nullptr), (Names{"s", "b", "d"}));
  EXPECT_EQ(g.find_path("s", "d", 0, 3, nullptr, &inner), (Names{"s", "d"}));
  // Never consulted for the first link or the destination.
  EXPECT_EQ(g.find_path("s", "d", 0, 3, nullptr, &first_link), (Names{"s", "a", "b", "d"}));
}

// The cheapest path, then the fewest links, by an exhaustive walk over every allowed walk.
struct Best {
  std::uint64_t cost = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t links = std::numeric_limits<std::uint64_t>::max();
};
void walk(const RouteGraph& g, const std::string& at, const std::string& dest, std::uint64_t cost, std::uint64_t links,
          std::uint64_t max_links, std::uint64_t min_cap, const RouteGraph::NameSet* first, const RouteGraph::NameSet* avoid,
          Best& best) {
  if (at == dest && links > 0) {
    if (cost < best.cost || (cost == best.cost && links < best.links)) best = {cost, links};
    return;
  }
  if (links >= max_links) return;
  const auto* out = g.links_of(at);
  if (!out) return;
  for (const auto& l : *out) {
    bool is_dest = l.peer == dest;
    if (links == 0 && first && !first->contains(l.peer)) continue;
    if (links > 0 && !is_dest && avoid && avoid->contains(l.peer)) continue;
    if (!g.has_usable_address(l.peer)) continue;
    if (!is_dest && (!g.node(l.peer) || g.node(l.peer)->node_kind != 1)) continue;
    if (l.capacity < min_cap) continue;
    walk(g, l.peer, dest, cost + l.cost, links + 1, max_links, min_cap, first, avoid, best);
  }
}

TEST(PathPlanning, FindPathMatchesAnExhaustiveSearchOnRandomGraphs) {
  std::mt19937 rng(134);
  const Names names{"s", "n1", "n2", "n3", "n4", "n5", "n6"};
  int paths = 0, multi_link = 0;
  for (int round = 0; round < 1'000; ++round) {
    RouteGraph g;
    for (std::size_t i = 1; i < names.size(); ++i) {
      int kind = static_cast<int>(rng() % 6);
      g.upsert_node_address(new_entry(names[i], kind == 0 ? "0.0.0.0" : "203.0.113.1", 443, kind == 1 ? 0 : 1));
    }
    for (int l = 0; l < 22; ++l) {
      const auto& from = names[rng() % names.size()];
      const auto& to = names[1 + rng() % (names.size() - 1)];
      if (from == to) continue;
      g.add_link(from, to, 40 + rng() % 100, rng() % 5);
    }
    RouteGraph::NameSet first;
    for (std::size_t i = 1; i < names.size(); ++i)
      if (rng() % 2) first.insert(names[i]);
    RouteGraph::NameSet avoid{names[1 + rng() % (names.size() - 1)]};
    const std::uint64_t max_links = 1 + rng() % 4;
    const std::uint64_t min_cap = rng() % 2 ? 0 : 90;
    const auto& dest = names[1 + rng() % (names.size() - 1)];
    const RouteGraph::NameSet* first_set = rng() % 2 ? &first : nullptr;
    const RouteGraph::NameSet* avoid_set = rng() % 2 ? &avoid : nullptr;

    Best best;
    walk(g, "s", dest, 0, 0, max_links, min_cap, first_set, avoid_set, best);
    auto found = g.find_path("s", dest, min_cap, max_links, first_set, avoid_set);
    if (best.links == std::numeric_limits<std::uint64_t>::max()) {
      EXPECT_EQ(found, std::nullopt) << round;
      continue;
    }
    ASSERT_TRUE(found) << round;
    ASSERT_EQ(found->size() - 1, best.links) << round;
    ++paths;
    if (best.links > 1) ++multi_link;
    // The path is a chain of allowed links whose cheapest costs add up to the best cost.
    std::uint64_t cost = 0;
    for (std::size_t i = 0; i + 1 < found->size(); ++i) {
      std::uint64_t cheapest = std::numeric_limits<std::uint64_t>::max();
      for (const auto& l : *g.links_of((*found)[i]))
        if (l.peer == (*found)[i + 1] && l.capacity >= min_cap) cheapest = std::min(cheapest, l.cost);
      ASSERT_NE(cheapest, std::numeric_limits<std::uint64_t>::max()) << round;
      cost += cheapest;
    }
    EXPECT_EQ(cost, best.cost) << round;
  }
  EXPECT_GT(paths, 250);  // the graphs are dense enough to compare many paths
  EXPECT_GT(multi_link, 100);
}

struct PlanPool : pool_fixture::Pool {
  void node(const std::string& name, std::uint8_t kind = 1) {
    std::unique_lock lock(manager->topology_graph->lock);
    manager->topology_graph->graph.upsert_node_address(new_entry(name, "203.0.113.7", 443, kind));
  }
  void link(const std::string& from, const std::string& to, std::uint64_t capacity, std::uint64_t cost) {
    std::unique_lock lock(manager->topology_graph->lock);
    manager->topology_graph->graph.add_link(from, to, capacity, cost);
  }
  void policy(const std::string& relay) { manager->relay_difficulty_policies->insert(relay, {.work_quantum = 1, .difficulty = {}}); }
  Names path_of(const std::string& id) {
    Names out;
    for (const auto& hop : record(id).path) out.push_back(hop.identity);
    return out;
  }
};

TEST(PathPlanning, PlansThroughAPolicyRelayWithinTheHopRange) {
  PlanPool p;
  p.node("me", 0);
  for (auto n : {"a", "b", "exit"}) p.node(n);
  p.link("me", "a", 1'000'000, 1);
  p.link("a", "exit", 1'000'000, 1);
  p.link("me", "b", 1'000'000, 10);
  p.link("b", "exit", 1'000'000, 10);
  EXPECT_EQ(p.manager->plan_circuit_to_relay("me", "exit"), std::nullopt);  // no relay has a policy
  p.policy("b");
  auto id = p.manager->plan_circuit_to_relay("me", "exit");
  ASSERT_TRUE(id);
  EXPECT_EQ(p.path_of(*id), (Names{"me", "b", "exit"}));
  EXPECT_EQ(p.manager->plan_circuit_to_relay("me", "exit"), id);  // reused, not duplicated
  EXPECT_EQ(p.manager->plan_circuit_to_relay("me", "me"), std::nullopt);
  EXPECT_EQ(p.manager->plan_circuit_to_relay("me", "nowhere"), std::nullopt);

  // A cheaper direct link wins the search, and is then too short for a minimum of 2 relay hops.
  PlanPool q;
  q.node("me", 0);
  for (auto n : {"a", "exit"}) q.node(n);
  q.policy("a");
  q.policy("exit");
  q.link("me", "exit", 1'000'000, 1);
  q.link("me", "a", 1'000'000, 1);
  q.link("a", "exit", 1'000'000, 1);
  q.manager->set_hop_range(2, 3);
  EXPECT_EQ(q.manager->plan_circuit_to_relay("me", "exit"), std::nullopt);
  q.manager->set_hop_range(1, 3);
  auto direct = q.manager->plan_circuit_to_relay("me", "exit");
  ASSERT_TRUE(direct);
  EXPECT_EQ(q.path_of(*direct), (Names{"me", "exit"}));
}

// The compiled-in minimum of 50000.0 bytes per second: a link of 49,999 is too thin.
TEST(PathPlanning, MinimumLinkCapacityFromTheConfiguration) {
  for (auto [capacity, usable] : {std::pair<std::uint64_t, bool>{49'999, false}, {50'000, true}}) {
    PlanPool p;
    EXPECT_EQ(p.config->routing.min_required_bps, 50000.0);
    p.node("me", 0);
    p.node("r");
    p.policy("r");
    p.link("me", "r", capacity, 1);
    EXPECT_EQ(p.manager->plan_circuit_to_relay("me", "r").has_value(), usable) << capacity;
  }
  PlanPool p;
  p.node("r");
  p.policy("r");
  p.link("me", "r", 1'000'000, 1);  // the source has no routing entry of its own
  EXPECT_EQ(p.manager->plan_circuit_to_relay("me", "r"), std::nullopt);
}

}  // namespace circuit_path_planning_test
