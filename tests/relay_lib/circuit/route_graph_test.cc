#include "relay_lib/circuit/route_graph.h"

#include <algorithm>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace circuit_route_graph_test {

using relay_lib::circuit::RouteGraph;
using relay_lib::circuit::RouteLink;
using relay_lib::dht::routing::RoutingEntry;

RoutingEntry entry(std::string address, std::uint16_t port, std::uint8_t kind, std::uint64_t built = 100,
                   std::string name = "node") {
  RoutingEntry e;
  e.identity = std::move(name);
  e.address = std::move(address);
  e.built_at_secs = built;
  e.aux_1 = built + 1;
  e.aux_2 = built + 2;
  e.port = port;
  e.is_relay = kind == 1;
  e.node_kind = kind;
  return e;
}

TEST(RouteGraph, NewEntryIsStampedAndMarksRelays) {
  auto e = relay_lib::dht::routing::new_entry("id", "203.0.113.7", 4433, 1);
  EXPECT_TRUE(e.is_relay);
  EXPECT_GT(e.built_at_secs, 1'700'000'000u);
  EXPECT_FALSE(e.secondary_address);
  EXPECT_FALSE(relay_lib::dht::routing::new_entry("id", "0.0.0.0", 0, 0).is_relay);
}

TEST(RouteGraph, UpsertMergesAddressesAndRelayFlags) {
  struct Case {
    const char* name;
    RoutingEntry stored;
    RoutingEntry incoming;
    std::string address;
    std::uint16_t port;
    std::uint8_t kind;
  };
  const Case cases[] = {
      {"placeholder without port keeps a relay's address and kind", entry("203.0.113.7", 4433, 1),
       entry("0.0.0.0", 0, 0, 200), "203.0.113.7", 4433, 1},
      {"empty address without port counts as the placeholder", entry("203.0.113.7", 4433, 1), entry("", 0, 1, 200),
       "203.0.113.7", 4433, 1},
      {"a host name keeps a stored IP address", entry("203.0.113.7", 4433, 1), entry("relay.example", 7000, 1, 200),
       "203.0.113.7", 4433, 1},
      {"a host name over the placeholder is stored", entry("0.0.0.0", 0, 0), entry("relay.example", 7000, 1, 200),
       "relay.example", 7000, 1},
      {"the placeholder with a port replaces", entry("203.0.113.7", 4433, 1), entry("0.0.0.0", 9000, 1, 200), "0.0.0.0",
       9000, 1},
      {"an IP address with port 0 replaces", entry("203.0.113.7", 4433, 1), entry("198.51.100.9", 0, 1, 200),
       "198.51.100.9", 0, 1},
      {"an IPv6 address replaces", entry("203.0.113.7", 4433, 1), entry("2001:db8::1", 443, 1, 200), "2001:db8::1", 443, 1},
      {"a bracketed IPv6 text is no IP address", entry("203.0.113.7", 4433, 1), entry("[2001:db8::1]", 443, 1, 200),
       "203.0.113.7", 4433, 1},
      {"an address with a port is no IP address", entry("203.0.113.7", 4433, 1), entry("198.51.100.9:80", 80, 1, 200),
       "203.0.113.7", 4433, 1},
      {"a relay record promotes an end identity", entry("0.0.0.0", 0, 0), entry("203.0.113.7", 4433, 1, 200),
       "203.0.113.7", 4433, 1},
  };
  for (const auto& c : cases) {
    RouteGraph g;
    g.upsert_node_address(c.stored);
    g.upsert_node_address(c.incoming);
    const auto* got = g.node("node");
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->address, c.address) << c.name;
    EXPECT_EQ(got->port, c.port) << c.name;
    EXPECT_EQ(got->node_kind, c.kind) << c.name;
    EXPECT_EQ(got->is_relay, c.kind == 1) << c.name;
    EXPECT_EQ(got->built_at_secs, 200u) << c.name;
    EXPECT_EQ(got->aux_1, 201u) << c.name;
    EXPECT_EQ(got->aux_2, 202u) << c.name;
  }
}

TEST(RouteGraph, SecondaryAddressIsKeptUnlessReplaced) {
  RouteGraph g;
  auto stored = entry("203.0.113.7", 4433, 1);
  stored.secondary_address = "198.51.100.1";
  g.upsert_node_address(stored);
  g.upsert_node_address(entry("203.0.113.8", 4433, 1));
  EXPECT_EQ(g.node("node")->secondary_address, "198.51.100.1");
  auto replacing = entry("203.0.113.8", 4433, 1);
  replacing.secondary_address = "198.51.100.2";
  g.upsert_node_address(replacing);
  EXPECT_EQ(g.node("node")->secondary_address, "198.51.100.2");
}

TEST(RouteGraph, UsableAddressNeedsAnAddressAndAPortButNoParse) {
  RouteGraph g;
  g.upsert_node_address(entry("0.0.0.0", 0, 0));
  EXPECT_FALSE(g.has_usable_address("node"));  // a new identity is stored as it comes
  EXPECT_EQ(g.node("node")->address, "0.0.0.0");
  EXPECT_FALSE(g.has_usable_address("unknown"));
  auto relay = entry("203.0.113.7", 0, 1);
  relay.identity = "relay";
  g.upsert_node_address(relay);
  EXPECT_FALSE(g.has_usable_address("relay"));
  auto named = entry("not an address", 1, 0);
  named.identity = "named";
  g.upsert_node_address(named);
  EXPECT_TRUE(g.has_usable_address("named"));
}

TEST(RouteGraph, LinksAreDirectedUpdatedInPlaceAndRemovedWithTheirNode) {
  RouteGraph g;
  g.add_link("a", "b", 10, 10);
  g.add_link("a", "c", 10, 10);
  g.add_link("a", "b", 1'000'000, 1);
  EXPECT_EQ(*g.links_of("a"), (std::vector<RouteLink>{{"b", 1'000'000, 1}, {"c", 10, 10}}));
  EXPECT_FALSE(g.links_of("b"));
  EXPECT_FALSE(g.node("a"));  // links create no node entries
  g.remove_link("a", "x");
  EXPECT_EQ(g.links_of("a")->size(), 2u);
  g.remove_link("a", "b");
  g.remove_link("a", "c");
  EXPECT_FALSE(g.links_of("a"));  // an emptied list goes
  EXPECT_TRUE(g.links().empty());

  g.add_link("a", "b", 1, 1);
  g.add_link("a", "d", 1, 1);
  g.add_link("c", "b", 1, 1);
  g.add_link("b", "a", 1, 1);
  g.remove_node("b");  // no entry, yet every link to it goes
  EXPECT_EQ(*g.links_of("a"), (std::vector<RouteLink>{{"d", 1, 1}}));
  EXPECT_FALSE(g.links_of("c"));
  EXPECT_FALSE(g.links_of("b"));
}

// What a relay tells never changes a link already there, whatever its kind; a node keeps at most
// 64 links, and a new learned one makes the oldest learned one go with its reverse, first-hand
// links staying.
TEST(RouteGraph, LearnedLinksNeverRewriteAndAreBoundedPerNode) {
  RouteGraph g;
  g.add_link("node", "relay", RouteGraph::kLinkCapacity, RouteGraph::kConfirmedCost);
  g.add_link("node", "measured", 500, 7);
  EXPECT_FALSE(g.learn_link("node", "relay"));
  EXPECT_FALSE(g.learn_link("node", "measured"));
  EXPECT_EQ(g.links_of("node")->at(0), (RouteLink{"relay", RouteGraph::kLinkCapacity, RouteGraph::kConfirmedCost}));
  EXPECT_EQ(g.links_of("node")->at(1), (RouteLink{"measured", 500, 7}));

  auto home = [](std::size_t i) { return "home-" + std::to_string(i); };
  for (std::size_t i = 0; i < 100; ++i) {
    EXPECT_TRUE(g.learn_link(home(i), "node"));
    EXPECT_TRUE(g.learn_link("node", home(i)));
  }
  const auto& links = *g.links_of("node");
  ASSERT_EQ(links.size(), RouteGraph::kMaxLinksPerNode);
  EXPECT_EQ(links[0].peer, "relay");
  EXPECT_EQ(links[1].peer, "measured");
  const std::size_t first_kept = 100 - (RouteGraph::kMaxLinksPerNode - 2);
  EXPECT_EQ(links[2], (RouteLink{home(first_kept), RouteGraph::kLinkCapacity, RouteGraph::kLearnedCost, true}));
  EXPECT_FALSE(g.links_of(home(first_kept - 1)));  // the reverse went too, and its emptied list
  EXPECT_TRUE(g.has_link(home(first_kept), "node"));
  // The link table holds the node's list and one per home still linked.
  EXPECT_EQ(g.links().size(), 1 + RouteGraph::kMaxLinksPerNode - 2);

  // A list of first-hand links only takes first-hand ones beyond the bound.
  RouteGraph firsthand;
  for (std::size_t i = 0; i < RouteGraph::kMaxLinksPerNode; ++i) firsthand.add_link("relay", home(i), 1, 5);
  EXPECT_FALSE(firsthand.learn_link("relay", "stranger"));
  EXPECT_FALSE(firsthand.has_link("relay", "stranger"));
  firsthand.add_link("relay", "identity", 1, 1);
  EXPECT_EQ(firsthand.links_of("relay")->size(), RouteGraph::kMaxLinksPerNode + 1);
}

// A relay that names a fresh home relay in each of 20,000 notices, about one node or a fresh one
// each time: the node's list, the link table and the node table stay within their bounds, and
// no notice costs more than a few lists' worth of link visits however many came before.
TEST(RouteGraph, TwentyThousandFreshHomesStayBoundedAtFlatCost) {
  for (const bool fresh_node : {false, true}) {
    RouteGraph g;
    auto relay = entry("198.51.100.1", 443, 1, 50, "relay");
    g.upsert_node_address(relay);
    g.add_link("me", "relay", RouteGraph::kLinkCapacity, RouteGraph::kConfirmedCost);
    g.add_link("relay", "me", RouteGraph::kLinkCapacity, RouteGraph::kConfirmedCost);
    std::uint64_t most = 0;
    for (std::size_t i = 0; i < 20'000; ++i) {
      const std::string node = fresh_node ? "node-" + std::to_string(i) : "node";
      const std::string home = "home-" + std::to_string(i);
      const std::uint64_t before = g.link_visits();
      g.upsert_node_address(entry("0.0.0.0", 0, 0, 1'000 + i / 100, node));
      g.learn_link(home, node);
      g.learn_link(node, home);
      most = std::max(most, g.link_visits() - before);
      ASSERT_LE(g.links().size(), RouteGraph::kMaxUnconfirmedNodes + 2) << i;
    }
    EXPECT_LE(most, 8 * RouteGraph::kMaxLinksPerNode) << fresh_node;
    EXPECT_LE(g.nodes().size(), RouteGraph::kMaxUnconfirmedNodes + 1) << fresh_node;
    for (const auto& [name, list] : g.links()) {
      EXPECT_LE(list.size(), RouteGraph::kMaxLinksPerNode) << name;
      EXPECT_FALSE(list.empty()) << name;
    }
    // What the host knows first-hand is still there.
    EXPECT_TRUE(g.node("relay"));
    EXPECT_TRUE(g.has_link("me", "relay"));
    EXPECT_TRUE(g.has_link("relay", "me"));
    if (!fresh_node) {
      EXPECT_EQ(g.links_of("node")->size(), RouteGraph::kMaxLinksPerNode);
    }
  }
}

// Gossip makes a node of every sender it reports. Past 4,096 nodes without a handshake-confirmed
// link, the oldest of them leaves with its links; confirmed nodes never count nor leave.
TEST(RouteGraph, UnconfirmedNodesAreBoundedByAgeAndLeaveWithTheirLinks) {
  RouteGraph g;
  auto add = [&](const std::string& name, std::uint64_t built, std::uint64_t cost) {
    g.upsert_node_address(entry("0.0.0.0", 0, 0, built, name));
    g.add_link(name, "relay", RouteGraph::kLinkCapacity, cost);
    g.add_link("relay", name, RouteGraph::kLinkCapacity, cost);
  };
  add("confirmed-old", 1, 1);  // the oldest of all, but attached by a handshake
  for (std::size_t i = 0; i < RouteGraph::kMaxUnconfirmedNodes; ++i) add("gossip-" + std::to_string(i), 1'000 + i, 10);
  add("gossip-older", 500, 10);  // the last one in is kept even though it is older than the rest
  EXPECT_EQ(g.nodes().size(), RouteGraph::kMaxUnconfirmedNodes + 1);
  EXPECT_TRUE(g.node("confirmed-old"));
  EXPECT_TRUE(g.node("gossip-older"));
  EXPECT_FALSE(g.node("gossip-0"));
  EXPECT_FALSE(g.links_of("gossip-0"));
  const auto& relay_links = *g.links_of("relay");
  EXPECT_EQ(std::count_if(relay_links.begin(), relay_links.end(), [](const RouteLink& l) { return l.peer == "gossip-0"; }), 0);
  EXPECT_EQ(relay_links.size(), RouteGraph::kMaxUnconfirmedNodes + 1);

  add("gossip-next", 5'000, 10);  // now the older one is the oldest other than the new one
  EXPECT_FALSE(g.node("gossip-older"));
  EXPECT_TRUE(g.node("gossip-1"));
}

// A kept route stands while the graph's change count reads the same: every write that alters a
// node or a link moves it, and a write that leaves the graph as it was (a handshake's links and
// the relay's record written again, a link learned twice) does not drop it for nothing.
TEST(RouteGraph, ChangeCountMovesOnEveryRealChangeOnly) {
  const auto relay = entry("203.0.113.7", 4433, 1, 100, "relay");
  auto seeded = [&] {
    RouteGraph g;
    g.upsert_node_address(relay);
    g.add_link("me", "relay", RouteGraph::kLinkCapacity, RouteGraph::kConfirmedCost);
    g.learn_link("relay", "peer");
    return g;
  };
  struct Case {
    const char* write;
    std::function<void(RouteGraph&)> apply;
    bool changes;
  };
  auto with = [&](auto change) {
    auto e = relay;
    change(e);
    return e;
  };
  const Case cases[] = {
      {"the same record again", [&](RouteGraph& g) { g.upsert_node_address(relay); }, false},
      {"a placeholder address under the stored one",
       [&](RouteGraph& g) { g.upsert_node_address(with([](RoutingEntry& e) { e.address = "0.0.0.0"; e.port = 0; })); },
       false},
      {"an end identity's gossip about the relay",
       [&](RouteGraph& g) { g.upsert_node_address(with([](RoutingEntry& e) { e.node_kind = 0; e.is_relay = false; })); },
       false},
      {"a new address", [&](RouteGraph& g) { g.upsert_node_address(with([](RoutingEntry& e) { e.address = "203.0.113.8"; })); },
       true},
      {"a newer record", [&](RouteGraph& g) { g.upsert_node_address(with([](RoutingEntry& e) { e.built_at_secs = 200; })); },
       true},
      {"a new node", [&](RouteGraph& g) { g.upsert_node_address(entry("198.51.100.1", 1, 0, 100, "other")); }, true},
      {"the same first-hand link again",
       [](RouteGraph& g) { g.add_link("me", "relay", RouteGraph::kLinkCapacity, RouteGraph::kConfirmedCost); }, false},
      {"a first-hand link at another cost", [](RouteGraph& g) { g.add_link("me", "relay", RouteGraph::kLinkCapacity, 7); },
       true},
      {"a first-hand link at another capacity", [](RouteGraph& g) { g.add_link("me", "relay", 5, 1); }, true},
      {"a learned link confirmed first-hand",
       [](RouteGraph& g) { g.add_link("relay", "peer", RouteGraph::kLinkCapacity, RouteGraph::kLearnedCost); }, true},
      {"a new first-hand link", [](RouteGraph& g) { g.add_link("relay", "me", RouteGraph::kLinkCapacity, 1); }, true},
      {"a link learned again", [](RouteGraph& g) { EXPECT_FALSE(g.learn_link("relay", "peer")); }, false},
      {"a learned link over a first-hand one", [](RouteGraph& g) { EXPECT_FALSE(g.learn_link("me", "relay")); }, false},
      {"a new learned link", [](RouteGraph& g) { EXPECT_TRUE(g.learn_link("peer", "relay")); }, true},
      {"a new member link", [](RouteGraph& g) { EXPECT_TRUE(g.learn_member_link("relay", "member")); }, true},
      {"a link removed", [](RouteGraph& g) { g.remove_link("me", "relay"); }, true},
      {"a link removed in the direction never known", [](RouteGraph& g) { g.remove_link("relay", "me"); }, false},
      {"a link between unknown names removed", [](RouteGraph& g) { g.remove_link("stranger", "other"); }, false},
      {"a link removed twice",
       [](RouteGraph& g) {
         g.remove_link("relay", "peer");
         const auto once = g.changes();
         g.remove_link("relay", "peer");
         EXPECT_EQ(g.changes(), once);
       },
       true},
      {"a node removed", [](RouteGraph& g) { g.remove_node("relay"); }, true},
      {"a name known only as a link's peer removed", [](RouteGraph& g) { g.remove_node("peer"); }, true},
      {"an unknown node removed", [](RouteGraph& g) { g.remove_node("stranger"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.write);
    RouteGraph g = seeded();
    const auto before = g.changes();
    c.apply(g);
    EXPECT_EQ(g.changes() != before, c.changes);
  }

  // A learned link a full list of first-hand links turns away leaves the graph, and the count.
  RouteGraph full;
  for (std::size_t i = 0; i < RouteGraph::kMaxLinksPerNode; ++i) full.add_link("relay", "home-" + std::to_string(i), 1, 5);
  const auto before = full.changes();
  EXPECT_FALSE(full.learn_link("relay", "stranger"));
  EXPECT_EQ(full.changes(), before);

  // A write that pushes an unconfirmed name out moves the count too (the name leaves with its
  // links), and the record stored again still counts as the newest of its age for that bound.
  RouteGraph bounded;
  for (std::size_t i = 0; i < RouteGraph::kMaxUnconfirmedNodes; ++i)
    bounded.upsert_node_address(entry("0.0.0.0", 0, 0, 1'000, "gossip-" + std::to_string(i)));
  bounded.upsert_node_address(entry("0.0.0.0", 0, 0, 1'000, "gossip-0"));  // the same record: no change
  const auto full_count = bounded.changes();
  bounded.upsert_node_address(entry("0.0.0.0", 0, 0, 1'000, "newcomer"));
  EXPECT_GT(bounded.changes(), full_count);
  EXPECT_TRUE(bounded.node("gossip-0"));  // stored again last: newer than gossip-1
  EXPECT_FALSE(bounded.node("gossip-1"));
  EXPECT_EQ(bounded.nodes().size(), RouteGraph::kMaxUnconfirmedNodes);
}

}  // namespace circuit_route_graph_test
