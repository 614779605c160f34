// The relays' notices as a connected test relay pushes them, and the notice handler and gossip
// learning on their own.
#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "relay_lib/circuit/health.h"
#include "relay_lib/circuit/manager.h"
#include "relay_lib/crypto/asymmetric/session_authentication/session_authentication.h"
#include "relay_lib/dht/routing.h"
#include "relay_lib/schema/stream_batch.h"
#include "relay_lib/schema/wire_envelope.h"
#include "vantor_client_lib/network/join_fixture.h"
#include "vantor_client_lib/network/membership.h"
#include "vantor_client_lib/network/peer_sessions/peer_sessions.h"
#include "vantor_client_lib/network/receiver/control/relay_event.h"

namespace network_membership_test {

using namespace join_fixture;
namespace control = network::receiver::control;

std::string text_of(const std::shared_ptr<const asymmetric::LocalSigningKey>& key) {
  return asymmetric::encode_identity(key->identity());
}
std::string shortened(const std::string& identity) { return std::string(vantor_client_lib::short_id(identity)); }

// A manager joined to one relay that pushes notices.
struct NoticeBench {
  JoinBench bench;
  Relay relay = bench.relay();
  JoinBench::Joined joined = bench.join({relay.key()});
  std::shared_ptr<Handler> handler = joined.handler;
  std::string id = joined.id;

  NoticeBench() { EXPECT_TRUE(joined.connected); }

  // Pushes one relay notice (membership or relay error) and waits until its handling has ended
  // (the receiver reads its streams concurrently, so a later notice may be handled first), then
  // until what the handling queued for the application has run: the events dispatcher runs its
  // callbacks one at a time in order, so a marker queued now runs after them.
  void push_frame(std::vector<std::uint8_t> frame) {
    auto& handled = bench.manager->relay_notices_handled;
    const auto before = handled.load(std::memory_order_acquire);
    relay.side->push(std::move(frame));
    ASSERT_TRUE(eventually([&] { return handled.load(std::memory_order_acquire) > before; }));
    auto ran = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(bench.manager->queue([ran] { ran->store(true, std::memory_order_release); }));
    ASSERT_TRUE(eventually([&] { return ran->load(std::memory_order_acquire); }));
  }
  void push(std::uint16_t kind, const support::NoticeNode& node, const support::NoticeOptions& options = {}) {
    push_frame(relay.side->notice_frame(kind, node, options));
  }
  // For streams that are no relay notice (other kinds, undecodable bytes), which cannot be waited
  // on one by one: whatever else was pushed has likely been handled once this LEFT of a stranger
  // shows its line.
  void settle() {
    auto stranger = text_of(manager_fixture::new_identity());
    push(26, {.pub_key = stranger});
    ASSERT_TRUE(handler->wait_for("diag:Peer LEFT: Client " + shortened(stranger)));
  }
  std::string relay_short() const { return shortened(relay.identity()); }
};

TEST(RelayNotices, ARepeatedJoinedActsOnceAndANodeWithoutAddressShowsNoAddr) {
  NoticeBench n;
  auto node = text_of(manager_fixture::new_identity());
  n.push(25, {.pub_key = node, .event_id = "e1"});
  n.push(25, {.pub_key = node, .event_id = "e1"});
  // Another event id within 60 s: applied, but no second line or event.
  n.push(25, {.pub_key = node, .event_id = "e2"});
  const std::string line = "diag:Peer JOINED: Client " + shortened(node) + " addr=no-addr relay=" + n.relay_short();
  EXPECT_EQ(n.handler->count(line), 1u);
  EXPECT_EQ(n.handler->with("notice:"), (std::vector<std::string>{"notice:JOINED Client " + shortened(node)}));
  auto& topology = *n.bench.manager->circuits->topology_graph;
  std::shared_lock lock(topology.lock);
  EXPECT_NE(topology.graph.node(node), nullptr);
}

TEST(RelayNotices, RoutedNoticesAndOtherKindsHaveNoEffect) {
  NoticeBench n;
  auto node = text_of(manager_fixture::new_identity());
  n.push(25, {.pub_key = node}, {.target = n.id});
  // Other kinds are no relay notice: no barrier of their own.
  for (std::uint16_t kind : {28, 29, 30}) n.relay.side->push(n.relay.side->notice_frame(kind, {.pub_key = node}));
  // A relay error that names its own signer: dropped without a line.
  const std::string signer = n.relay.identity();
  n.push_frame(n.relay.side->command_frame(31, std::vector<std::uint8_t>(signer.begin(), signer.end())));
  n.settle();
  EXPECT_EQ(n.handler->count("diag:SECURITY: ignored PEER_JOINED signed by " + n.relay_short() + " on a connection to " +
                             n.relay_short() + " (routed=true)"),
            1u);
  EXPECT_EQ(n.handler->count("diag:Peer JOINED"), 0u);
  EXPECT_EQ(n.handler->count("diag:RELAY_ERROR"), 0u);
  EXPECT_EQ(n.handler->count("diag:SECURITY: ignored RELAY_ERROR"), 0u);
  auto& topology = *n.bench.manager->circuits->topology_graph;
  std::shared_lock lock(topology.lock);
  EXPECT_EQ(topology.graph.node(node), nullptr);
}

TEST(RelayNotices, AnEscapeInTheAddressIsShownEscaped) {
  NoticeBench n;
  auto node = text_of(manager_fixture::new_identity());
  n.push(27, {.pub_key = node, .relay = true, .address = "198.51.100.7:443\x1b[2J"});
  ASSERT_TRUE(n.handler->wait_for("diag:Peer RECONNECTED: Relay " + shortened(node) +
                                  " addr=198.51.100.7:443\\u{1b}[2J relay=" + n.relay_short()));
  EXPECT_EQ(n.handler->count("diag:Peer RECONNECTED: Relay " + shortened(node) + " addr=198.51.100.7:443\x1b"), 0u);
}

TEST(RelayNotices, AnOwnLeftReannouncesWithoutANewHandshake) {
  NoticeBench n;
  ASSERT_TRUE(n.handler->wait_for("route:"));
  const auto handshakes = n.relay.side->records().size();
  n.push(26, {.pub_key = n.id});
  ASSERT_TRUE(n.handler->wait_for("diag:Ignoring stale PEER_LEFT for own identity " + shortened(n.id) + "; re-announcing"));
  // The task names each open connection by one of its keys.
  ASSERT_TRUE(eventually([&] { return n.handler->count("route:") == 2; }));
  EXPECT_EQ(n.relay.side->records().size(), handshakes);
  EXPECT_TRUE(eventually([&] { return !n.bench.manager->announcing.contains(n.id); }));
  // The identity's route stays in the graph.
  auto& topology = *n.bench.manager->circuits->topology_graph;
  std::shared_lock lock(topology.lock);
  ASSERT_NE(topology.graph.links_of(n.id), nullptr);
  EXPECT_FALSE(topology.graph.links_of(n.id)->empty());
}

TEST(RelayNotices, OneReannouncementTaskPerIdentityAtATime) {
  JoinBench bench;
  auto handler = std::make_shared<Handler>();
  auto id = bench.register_identity(handler);
  // No relay: the task waits for one, so a second request starts nothing.
  EXPECT_TRUE(network::admin::reannounce(bench.manager, id));
  EXPECT_FALSE(network::admin::reannounce(bench.manager, id));
  EXPECT_FALSE(network::admin::reannounce(bench.manager, "not-registered"));
  bench.manager->unregister_identity(id);
  EXPECT_TRUE(eventually([&] { return !bench.manager->announcing.contains(id); }));
}

TEST(RelayNotices, PeerLastSeenKeepsTheNewest4096) {
  JoinBench bench;
  const auto first = text_of(manager_fixture::new_identity());
  EXPECT_TRUE(control::record_peer_seen(*bench.manager, first));
  for (std::size_t i = 1; i < control::kMaxPeerLastSeen; ++i) {
    bench.clock->advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(control::record_peer_seen(*bench.manager, "node-" + std::to_string(i)));
  }
  EXPECT_EQ(bench.manager->peer_last_seen->size(), control::kMaxPeerLastSeen);
  // A known node seen again within 60 s: no new line, nothing evicted.
  EXPECT_FALSE(control::record_peer_seen(*bench.manager, "node-5"));
  EXPECT_TRUE(bench.manager->peer_last_seen->contains(first));
  bench.clock->advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(control::record_peer_seen(*bench.manager, "node-4096"));
  EXPECT_EQ(bench.manager->peer_last_seen->size(), control::kMaxPeerLastSeen);
  EXPECT_FALSE(bench.manager->peer_last_seen->contains(first));
  EXPECT_TRUE(bench.manager->peer_last_seen->contains(std::string("node-1")));
  bench.clock->advance(std::chrono::seconds(61));
  EXPECT_TRUE(control::record_peer_seen(*bench.manager, "node-5"));
}

// The block a pushed frame carries.
std::vector<std::uint8_t> block_of(const std::vector<std::uint8_t>& frame) {
  auto view = relay_lib::schema::wire_envelope::decode_block(frame);
  EXPECT_TRUE(view) << view.error();
  return {view->data.begin(), view->data.end()};
}

// The notice handler called directly, with the blocks a relay side signs, on a manager with one
// registered identity and no connection.
struct HandlerBench {
  JoinBench bench;
  std::shared_ptr<Handler> handler = std::make_shared<Handler>();
  support::RelayHandshake side;
  const std::string relay = side.identity();
  control::NoticeContext context{.manager = bench.manager};
  HandlerBench() { bench.register_identity(handler); }
};

TEST(RelayNotices, TheHandlerChecksTheSenderAndReportsRelayErrors) {
  HandlerBench h;
  auto& [bench, handler, side, relay, context] = h;
  const auto node = text_of(manager_fixture::new_identity());
  const auto joined = block_of(side.notice_frame(25, {.pub_key = node}));

  control::handle_relay_event(context, 25, joined, {.signer = relay, .connection_relay = std::nullopt});
  control::handle_relay_event(context, 25, joined, {.signer = relay, .connection_relay = node});
  control::handle_relay_event(context, 25, {}, {.signer = relay, .connection_relay = relay});  // malformed: no line

  int applied = 0;
  context.apply_relay_error = [&](relay_lib::circuit::CircuitManager&, const network::SenderContext& s,
                                  std::span<const std::uint8_t>) {
    ++applied;
    if (s.routed) return control::RelayErrorOutcome{.kind = control::RelayErrorOutcome::Kind::Routed};
    return control::RelayErrorOutcome{.kind = control::RelayErrorOutcome::Kind::Applied, .peer = node, .quarantined = 2};
  };
  control::handle_relay_event(context, 31, joined, {.signer = relay, .connection_relay = relay, .routed = true});
  control::handle_relay_event(context, 31, joined, {.signer = relay, .connection_relay = relay});
  ASSERT_TRUE(handler->wait_for("diag:RELAY_ERROR:"));
  EXPECT_EQ(applied, 2);
  EXPECT_EQ(bench.tasks->sweeps.load(), 1);
  EXPECT_EQ(handler->with("diag:"),
            (std::vector<std::string>{
                "diag:SECURITY: ignored PEER_JOINED signed by " + shortened(relay) +
                    " on a connection to an unidentified relay (routed=false)",
                "diag:SECURITY: ignored PEER_JOINED signed by " + shortened(relay) + " on a connection to " +
                    shortened(node) + " (routed=false)",
                "diag:SECURITY: ignored RELAY_ERROR signed by " + shortened(relay) + " on a connection to " +
                    shortened(relay) + " (routed=true)",
                "diag:RELAY_ERROR: relay " + shortened(relay) + " cannot reach " + shortened(node) +
                    "; quarantined 2 adjacent circuit(s) pending re-verification",
            }));
}

TEST(RelayNotices, GossipLearnsAnUnknownSenderOnce) {
  NoticeBench n;
  auto sender = text_of(manager_fixture::new_identity());
  auto view = n.bench.manager->relays->get(n.relay.key());
  ASSERT_TRUE(view);
  network::learn_gossip_route(*n.bench.manager, *view->client, sender);
  network::learn_gossip_route(*n.bench.manager, *view->client, sender);
  const std::string line = "diag:RX GOSSIP LEARN: " + shortened(sender) + " now routable via relay " + n.relay_short();
  ASSERT_TRUE(n.handler->wait_for(line));
  n.settle();
  EXPECT_EQ(n.handler->count(line), 1u);
  // A client whose relay is not known yet learns nothing.
  vantor_client_lib::client::RelayClient unknown;
  network::learn_gossip_route(*n.bench.manager, unknown, text_of(manager_fixture::new_identity()));
  EXPECT_TRUE(n.handler->wait_for("diag:RX: relay identity unavailable for gossip learning"));
}

}  // namespace network_membership_test

namespace network_membership_test {

TEST(RelayNotices, TheRelayTaskPassesBandwidthUpdatesToTheTargetIdentity) {
  NoticeBench n;
  n.relay.side->push(n.relay.side->update_frame(n.id, assignment()));
  ASSERT_TRUE(n.handler->wait_for("bandwidth:" + n.relay.key()));
  // One for an identity that is not announced there: refused.
  auto stranger = text_of(manager_fixture::new_identity());
  n.relay.side->push(n.relay.side->update_frame(stranger, assignment()));
  EXPECT_TRUE(n.handler->wait_for("diag:SECURITY: invalid relay bandwidth update origin or target"));
}

TEST(RelayNotices, ALeftRelayQuarantinesItsCircuitsAndLeavesTheGraph) {
  NoticeBench n;
  auto departed = text_of(manager_fixture::new_identity());
  n.push(25, {.pub_key = departed, .relay = true, .address = "198.51.100.9:443"});
  ASSERT_TRUE(n.handler->wait_for("diag:Peer JOINED: Relay " + shortened(departed)));
  // A circuit through the connected relay on to the departed one.
  namespace routing = relay_lib::dht::routing;
  relay_lib::circuit::CircuitRecord record;
  record.id = "through-departed";
  record.path = {routing::new_entry(n.id, "0.0.0.0", 0, 0), routing::new_entry(n.relay.identity(), "127.0.0.1", 1, 1),
                 routing::new_entry(departed, "198.51.100.9", 443, 1)};
  record.verified_identities = std::make_shared<common::ShardedSet<std::string>>();
  n.bench.manager->circuits->circuits->insert(record.id, record);

  n.push(26, {.pub_key = departed, .relay = true});
  ASSERT_TRUE(n.handler->wait_for("diag:Peer LEFT: Relay " + shortened(departed)));
  EXPECT_EQ(n.handler->count("diag:Peer LEFT: quarantined 1 circuit(s) routed through relay " + shortened(departed) +
                             " pending re-verification"),
            1u);
  EXPECT_EQ(n.bench.tasks->sweeps.load(), 1);
  EXPECT_FALSE(n.bench.manager->peer_last_seen->contains(departed));
  auto& topology = *n.bench.manager->circuits->topology_graph;
  std::shared_lock lock(topology.lock);
  EXPECT_EQ(topology.graph.node(departed), nullptr);
}

}  // namespace network_membership_test

namespace network_membership_test {

TEST(RelayNotices, AnOversizedOrUndecodableStreamIsDroppedAndTheNextNoticeCounts) {
  NoticeBench n;
  n.relay.side->push(std::vector<std::uint8_t>(relay_lib::schema::stream_batch::kMaxFrame + 1, 0x41));
  n.relay.side->push({1, 2, 3});
  n.settle();
  EXPECT_EQ(n.handler->count("diag:SECURITY"), 0u);
}

// A RELAY_ERROR pushed by the connected relay goes through the circuit manager's checks: one
// routed is a security refusal, one naming the relay itself is dropped without a line, and one
// naming a peer quarantines the circuit that goes from the relay straight to that peer (another
// verified circuit being left), invalidates the peer's sessions and sweeps the pending deliveries.
TEST(RelayNotices, APushedRelayErrorQuarantinesTheAdjacentCircuitAndLogs) {
  NoticeBench n;
  namespace routing = relay_lib::dht::routing;
  const auto peer = text_of(manager_fixture::new_identity());
  const auto other = text_of(manager_fixture::new_identity());
  auto circuit = [&](std::string id, const std::string& target) {
    relay_lib::circuit::CircuitRecord record;
    record.id = std::move(id);
    record.path = {routing::new_entry(n.id, "0.0.0.0", 0, 0), routing::new_entry(n.relay.identity(), "127.0.0.1", 1, 1),
                   routing::new_entry(target, "198.51.100.7", 443, 0)};
    record.verified_identities = std::make_shared<common::ShardedSet<std::string>>();
    record.verified_identities->insert(n.id, {});
    n.bench.manager->circuits->circuits->insert(record.id, record);
  };
  circuit("to-peer", peer);
  circuit("to-other", other);
  auto bytes = [](const std::string& text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };

  n.push_frame(n.relay.side->command_frame(31, bytes(peer), {.target = n.id}));
  n.push_frame(n.relay.side->command_frame(31, bytes(n.relay.identity())));
  n.push_frame(n.relay.side->command_frame(31, bytes(peer)));
  const std::string applied = "diag:RELAY_ERROR: relay " + n.relay_short() + " cannot reach " + shortened(peer) +
                              "; quarantined 1 adjacent circuit(s) pending re-verification";
  ASSERT_TRUE(n.handler->wait_for(applied));
  EXPECT_EQ(n.handler->with("diag:SECURITY"),
            (std::vector<std::string>{"diag:SECURITY: ignored RELAY_ERROR signed by " + n.relay_short() +
                                      " on a connection to " + n.relay_short() + " (routed=true)"}));
  EXPECT_EQ(n.handler->count("diag:RELAY_ERROR"), 1u);
  EXPECT_EQ(n.bench.tasks->sweeps.load(), 1);
  bool to_peer_held = false, to_other_held = false;
  n.bench.manager->circuits->health->with(std::string_view("to-peer"), [&](const relay_lib::circuit::CircuitHealth& h) {
    to_peer_held = h.retry_at.has_value();
  });
  n.bench.manager->circuits->health->with(std::string_view("to-other"), [&](const relay_lib::circuit::CircuitHealth& h) {
    to_other_held = h.retry_at.has_value();
  });
  EXPECT_TRUE(to_peer_held);
  EXPECT_FALSE(to_other_held);
}

}  // namespace network_membership_test

namespace network_membership_test {

namespace routing = relay_lib::dht::routing;
using relay_lib::circuit::RouteGraph;
using relay_lib::circuit::RouteLink;

std::optional<RouteLink> link_of(network::NetworkManager& manager, const std::string& from, const std::string& to) {
  auto& topology = *manager.circuits->topology_graph;
  std::shared_lock lock(topology.lock);
  if (const auto* links = topology.graph.links_of(from))
    for (const auto& l : *links)
      if (l.peer == to) return l;
  return std::nullopt;
}

std::optional<routing::RoutingEntry> node_of(network::NetworkManager& manager, const std::string& name) {
  auto& topology = *manager.circuits->topology_graph;
  std::shared_lock lock(topology.lock);
  const auto* node = topology.graph.node(name);
  return node ? std::optional(*node) : std::nullopt;
}

// A manager joined to two relays; the first pushes the notices.
struct TwoRelayBench : NoticeBench {
  Relay other = bench.relay();
  TwoRelayBench() {
    EXPECT_TRUE(bench.connect(other.key()));
    // Our identity is linked to each relay first-hand, both ways.
    EXPECT_TRUE(eventually([&] { return first_hand_links().size() == 4; }));
  }
  // The links between our identity and the two relays.
  std::vector<RouteLink> first_hand_links() {
    std::vector<RouteLink> out;
    for (const auto* r : {&relay, &other}) {
      if (auto there = link_of(*bench.manager, id, r->identity())) out.push_back(*there);
      if (auto back = link_of(*bench.manager, r->identity(), id)) out.push_back(*back);
    }
    return out;
  }
};

// The first relay speaks of our identity and of the second relay (connected too): nothing of
// that changes what the host knows first-hand. The LEFT of the second relay "at our
// identity" would otherwise remove our confirmed link to it, forget it in every circuit and
// quarantine the circuits that go on to it.
TEST(RelayNotices, NoNoticeOverridesFirstHandLinks) {
  TwoRelayBench n;
  auto& manager = *n.bench.manager;
  const std::string r1 = n.relay.identity(), r2 = n.other.identity();
  const auto r2_node = node_of(manager, r2);
  ASSERT_TRUE(r2_node);
  const auto first_hand = n.first_hand_links();
  ASSERT_EQ(first_hand.size(), 4u);
  for (const auto& link : first_hand) EXPECT_FALSE(link.learned);
  relay_lib::circuit::CircuitRecord record;
  record.id = "on-to-r2";
  record.path = {routing::new_entry(n.id, "0.0.0.0", 0, 0), routing::new_entry(r1, "127.0.0.1", 1, 1),
                 routing::new_entry(r2, "127.0.0.1", 2, 1)};
  record.verified_identities = std::make_shared<common::ShardedSet<std::string>>();
  record.verified_identities->insert(r2, {});
  manager.circuits->circuits->insert(record.id, record);

  const auto at_us = text_of(manager_fixture::new_identity());
  const auto at_r2 = text_of(manager_fixture::new_identity());
  const auto plain = text_of(manager_fixture::new_identity());
  n.push(26, {.pub_key = r2, .relay = true, .home_relay = n.id});  // R2 left "us"
  n.push(26, {.pub_key = r2, .relay = true});                      // R2 left R1
  n.push(26, {.pub_key = r2, .relay = false, .home_relay = r1});   // the same, typed as a client
  n.push(25, {.pub_key = at_us, .home_relay = n.id});
  n.push(25, {.pub_key = at_r2, .home_relay = r2});
  n.push(25, {.pub_key = r2, .relay = true, .address = "198.51.100.66:443"});
  n.push(27, {.pub_key = r2, .relay = true, .address = "198.51.100.67:443", .home_relay = r1});
  n.push(25, {.pub_key = plain});  // a node behind R1: R1 speaks for its own links
  // The diagnostics reach the handler after the notice is handled, in order: once the last
  // notice's line is there, every earlier one's would be too.
  const std::string joined =
      "diag:Peer JOINED: Client " + shortened(plain) + " addr=no-addr relay=" + shortened(r1);
  ASSERT_TRUE(n.handler->wait_for(joined));

  EXPECT_EQ(n.first_hand_links(), first_hand);
  EXPECT_EQ(node_of(manager, r2), r2_node);
  EXPECT_FALSE(link_of(manager, r1, r2));
  EXPECT_FALSE(link_of(manager, r2, r1));
  EXPECT_FALSE(node_of(manager, at_us));
  EXPECT_FALSE(node_of(manager, at_r2));
  EXPECT_TRUE(record.verified_identities->contains(r2));
  bool held = false;
  manager.circuits->health->with(std::string_view(record.id),
                                [&](const relay_lib::circuit::CircuitHealth& h) { held = h.retry_at.has_value(); });
  EXPECT_FALSE(held);
  EXPECT_EQ(n.bench.tasks->sweeps.load(), 0);
  EXPECT_EQ(n.handler->count("diag:Peer LEFT: Relay"), 0u);
  EXPECT_EQ(n.handler->count("diag:Peer LEFT: Client " + shortened(r2)), 0u);
  EXPECT_EQ(n.handler->with("diag:Peer JOINED"), (std::vector<std::string>{joined}));
  EXPECT_EQ(link_of(manager, plain, r1),
            (RouteLink{r1, RouteGraph::kLinkCapacity, RouteGraph::kLearnedCost, true}));
  EXPECT_TRUE(link_of(manager, r1, plain));
}

// A node the relay told of keeps its first usable address and a link confirmed since, whatever
// the later notices about it say.
TEST(RelayNotices, ANoticeNeverReplacesAConfirmedLinkOrAUsableAddress) {
  NoticeBench n;
  auto& manager = *n.bench.manager;
  const std::string relay = n.relay.identity();
  const auto node = text_of(manager_fixture::new_identity());
  n.push(25, {.pub_key = node, .relay = true, .address = "198.51.100.20:443", .event_id = "a"});
  ASSERT_TRUE(n.handler->wait_for("diag:Peer JOINED: Relay " + shortened(node)));
  {
    auto& topology = *manager.circuits->topology_graph;
    std::unique_lock lock(topology.lock);
    topology.graph.add_link(node, relay, RouteGraph::kLinkCapacity, RouteGraph::kConfirmedCost);
  }
  n.push(25, {.pub_key = node, .relay = true, .address = "203.0.113.99:9000", .event_id = "b"});
  n.push(27, {.pub_key = node, .relay = true, .address = "203.0.113.98:9001"});
  n.push(25, {.pub_key = node, .relay = true, .event_id = "c"});
  auto stored = node_of(manager, node);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->address, "198.51.100.20");
  EXPECT_EQ(stored->port, 443);
  EXPECT_EQ(link_of(manager, node, relay), (RouteLink{relay, RouteGraph::kLinkCapacity, RouteGraph::kConfirmedCost}));
  EXPECT_EQ(link_of(manager, relay, node),
            (RouteLink{node, RouteGraph::kLinkCapacity, RouteGraph::kLearnedCost, true}));
}

// However often a relay says a peer reconnected, the peer's sessions are reset once in 10 s of
// the manager's clock.
TEST(RelayNotices, AReconnectedResetsAPeersSessionsAtMostOncePerTenSeconds) {
  NoticeBench n;
  auto& manager = *n.bench.manager;
  namespace sa = relay_lib::crypto::asymmetric::session_authentication;
  const auto peer_key = manager_fixture::new_identity();
  const auto peer = text_of(peer_key);
  const auto own_key = manager.identity_signing_key(n.id);
  ASSERT_TRUE(own_key);
  auto live = [&]() -> auto& {
    return manager.identities.get(n.id)->peer_sessions->live();
  };
  auto store = [&] {
    // Fresh for a day on either clock.
    const auto deadline =
        std::max(common::Instant::now(), manager.now()).saturating_add(common::Duration::from_secs(86'400));
    auto session = std::make_shared<sa::LiveSession>(
        relay_lib::crypto::asymmetric::prepare_sender_with_fresh_key(peer_key->identity()).value(), deadline,
        sa::Bytes32{}, own_key->identity(), peer_key->identity(), sa::Bytes32{}, sa::Bytes32{},
        sa::peer_session_binding());
    live().store(peer, session);
    return session;
  };
  int event = 0;
  auto reconnected = [&] {
    n.push(27, {.pub_key = peer, .event_id = std::to_string(++event)});
    return live().current(peer) == nullptr;
  };
  store();
  EXPECT_TRUE(reconnected());
  store();
  EXPECT_FALSE(reconnected());
  n.bench.clock->advance(std::chrono::milliseconds(9'999));
  EXPECT_FALSE(reconnected());
  n.bench.clock->advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(reconnected());
  store();
  EXPECT_FALSE(reconnected());
}

// 20,000 JOINED notices of one relay about one node, each naming a fresh home relay: the node
// keeps at most 64 links, the homes' entries stay within the node bound, and no notice costs more
// link visits than the first ones did.
TEST(RelayNotices, TwentyThousandFreshHomeRelaysStayBoundedAtFlatCost) {
  HandlerBench h;
  auto& [bench, handler, side, relay, context] = h;
  const auto node = text_of(manager_fixture::new_identity());
  auto& topology = *bench.manager->circuits->topology_graph;
  auto visits = [&] {
    std::shared_lock lock(topology.lock);
    return topology.graph.link_visits();
  };
  std::uint64_t most = 0;
  for (std::size_t i = 0; i < 20'000; ++i) {
    const auto home = text_of(manager_fixture::new_identity());
    const auto notice = block_of(side.notice_frame(25, {.pub_key = node, .home_relay = home}));
    const auto before = visits();
    control::handle_relay_event(context, 25, notice, {.signer = relay, .connection_relay = relay});
    most = std::max(most, visits() - before);
  }
  std::shared_lock lock(topology.lock);
  const auto& graph = topology.graph;
  ASSERT_TRUE(graph.links_of(node));
  EXPECT_EQ(graph.links_of(node)->size(), RouteGraph::kMaxLinksPerNode);
  EXPECT_EQ(graph.links().size(), 1 + RouteGraph::kMaxLinksPerNode);
  EXPECT_TRUE(graph.node(node));
  EXPECT_LE(graph.nodes().size(), RouteGraph::kMaxUnconfirmedNodes);
  EXPECT_LE(most, 8 * RouteGraph::kMaxLinksPerNode);
  EXPECT_EQ(handler->count("diag:Peer JOINED"), 1u);
}

}  // namespace network_membership_test

namespace network_membership_test {

// What a relay's JOINED and RECONNECTED notices store of a node: a host name as its address and
// name, and on RECONNECTED the node forgotten in every circuit even when nothing else changed.
TEST(RelayNotices, AHostNameIsStoredAndAReconnectedAlwaysForgetsTheNode) {
  JoinBench bench;
  auto& manager = *bench.manager;
  const auto relay = text_of(manager_fixture::new_identity());
  const auto node = text_of(manager_fixture::new_identity());
  const network::SenderContext sender{.signer = relay, .connection_relay = relay};
  relay_lib::schema::node_announcement::Announcement event{
      .pub_key = node, .address = "relay.example:7000", .home_relay = std::nullopt, .node_type = 1};
  auto applied = [&](network::MembershipKind kind) {
    auto outcome = network::apply_relay_event(*manager.circuits, sender, kind, event, manager);
    auto* a = std::get_if<network::RelayEventOutcome::Applied>(&outcome.value);
    EXPECT_TRUE(a);
    return a && a->routes_changed;
  };
  EXPECT_TRUE(applied(network::MembershipKind::Joined));
  auto stored = node_of(manager, node);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->address, "relay.example");
  EXPECT_EQ(stored->secondary_address, "relay.example");
  EXPECT_EQ(stored->port, 7000);
  // No home relay named: linked both ways to the relay that told of it, as a learned link.
  EXPECT_EQ(link_of(manager, node, relay), (RouteLink{relay, 1'000'000, 10, true}));
  EXPECT_EQ(link_of(manager, relay, node), (RouteLink{node, 1'000'000, 10, true}));
  // The relay, unknown until now, is known as a relay without an address.
  auto home = node_of(manager, relay);
  ASSERT_TRUE(home);
  EXPECT_EQ(std::tie(home->address, home->port, home->node_kind, home->is_relay),
            std::make_tuple(std::string("0.0.0.0"), std::uint16_t{0}, std::uint8_t{1}, true));
  // The same again: nothing changed.
  EXPECT_FALSE(applied(network::MembershipKind::Joined));

  relay_lib::circuit::CircuitRecord record;
  record.id = "through-node";
  record.path = {routing::new_entry(relay, "127.0.0.1", 1, 1), routing::new_entry(node, "0.0.0.0", 0, 1)};
  record.verified_identities = std::make_shared<common::ShardedSet<std::string>>();
  record.verified_identities->insert(node, {});
  manager.circuits->circuits->insert(record.id, record);
  EXPECT_TRUE(applied(network::MembershipKind::Reconnected));
  EXPECT_FALSE(record.verified_identities->contains(node));
}

}  // namespace network_membership_test

namespace network_membership_test {

using network::MembershipKind;
using network::RelayEventOutcome;
namespace node_announcement = relay_lib::schema::node_announcement;

// A relay that tells of 10,000 joined nodes: the newest 4,096 stay, each linked both ways to it,
// and neither it nor another relay the host holds first-hand goes.
TEST(RelayNotices, TenThousandJoinedLeaveTheNewest4096LinkedBothWaysToTheirRelay) {
  HandlerBench h;
  auto& manager = *h.bench.manager;
  const std::string relay = h.relay, other = text_of(manager_fixture::new_identity());
  const std::string id = *manager.registered_identity_set().begin();
  auto& topology = *manager.circuits->topology_graph;
  {
    std::unique_lock lock(topology.lock);
    for (const auto* r : {&relay, &other}) {
      topology.graph.upsert_node_address(routing::new_entry(*r, "127.0.0.1", 4433, 1));
      topology.graph.add_link(id, *r, RouteGraph::kLinkCapacity, RouteGraph::kConfirmedCost);
      topology.graph.add_link(*r, id, RouteGraph::kLinkCapacity, RouteGraph::kConfirmedCost);
    }
  }
  const network::SenderContext sender{.signer = relay, .connection_relay = relay};
  std::vector<std::string> joined;
  for (std::size_t i = 0; i < 10'000; ++i) {
    joined.push_back(text_of(manager_fixture::new_identity()));
    node_announcement::Announcement event{.pub_key = joined.back(), .address = std::nullopt, .home_relay = std::nullopt, .node_type = 0};
    (void)network::apply_relay_event(*manager.circuits, sender, MembershipKind::Joined, event, manager);
  }
  std::shared_lock lock(topology.lock);
  const auto& graph = topology.graph;
  for (std::size_t i = 0; i < joined.size(); ++i) {
    const bool kept = i >= joined.size() - RouteGraph::kMaxUnconfirmedNodes;
    ASSERT_EQ(graph.node(joined[i]) != nullptr, kept) << i;
    ASSERT_EQ(graph.has_link(joined[i], relay), kept) << i;
    ASSERT_EQ(graph.has_link(relay, joined[i]), kept) << i;
  }
  EXPECT_EQ(graph.links_of(relay)->size(), RouteGraph::kMaxUnconfirmedNodes + 1);
  for (const auto* r : {&relay, &other}) {
    EXPECT_TRUE(graph.has_usable_address(*r));
    EXPECT_TRUE(graph.has_link(id, *r));
    EXPECT_TRUE(graph.has_link(*r, id));
  }
}

// A relay's word that it leaves, over its open connection: it keeps its links to our identity
// and loses those it was told to have; the circuits that reach it through another first relay
// go to verification again.
TEST(RelayNotices, ARelaysOwnLeftWhileOpenKeepsOnlyItsLinksToOurIdentities) {
  NoticeBench n;
  auto& manager = *n.bench.manager;
  const std::string r = n.relay.identity();
  const auto client = text_of(manager_fixture::new_identity());
  const auto behind = text_of(manager_fixture::new_identity());
  n.push(25, {.pub_key = client});
  n.push(25, {.pub_key = behind, .relay = true, .address = "198.51.100.30:443"});
  ASSERT_TRUE(link_of(manager, r, client));
  ASSERT_TRUE(link_of(manager, r, behind));
  relay_lib::circuit::CircuitRecord record;
  record.id = "on-to-r";
  record.path = {routing::new_entry(n.id, "0.0.0.0", 0, 0), routing::new_entry(behind, "198.51.100.30", 443, 1),
                 routing::new_entry(r, "127.0.0.1", 1, 1)};
  record.verified_identities = std::make_shared<common::ShardedSet<std::string>>();
  manager.circuits->circuits->insert(record.id, record);

  n.push(26, {.pub_key = r, .relay = true});
  ASSERT_TRUE(n.handler->wait_for("diag:Peer LEFT: Relay " + shortened(r)));
  EXPECT_TRUE(n.handler->wait_for("diag:Peer LEFT: quarantined 1 circuit(s) routed through relay " + shortened(r) +
                                  " pending re-verification"));
  EXPECT_TRUE(node_of(manager, r));
  EXPECT_TRUE(link_of(manager, r, n.id));
  EXPECT_TRUE(link_of(manager, n.id, r));
  EXPECT_FALSE(link_of(manager, r, client));
  EXPECT_FALSE(link_of(manager, r, behind));
}

// LEFT notices applied as the receive path hands them over, on a host with no connection: a
// relay's departure is confirmed by its own word or by a circuit through the reporter that
// reaches it. Confirmed, the relay loses every link (none is open), leaves the graph, and every
// circuit that reaches it is verified again; unconfirmed, only its link with the reporter goes,
// and of the circuits only those through the reporter would be in doubt. A client's LEFT touches
// no circuit.
TEST(RelayNotices, ALeftIsConfirmedByTheRelaysOwnWordOrACircuitThroughTheReporter) {
  struct Case {
    const char* name;
    bool relay, own_word, circuit_via_reporter;
    bool accepted;
    std::size_t marked;
  };
  const Case cases[] = {
      {"relay, unconfirmed", true, false, false, false, 0},
      {"relay, a circuit through the reporter", true, false, true, true, 2},
      {"relay, its own word", true, true, false, true, 1},
      {"client", false, false, true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JoinBench bench;
    auto& manager = *bench.manager;
    const auto id = bench.register_identity(std::make_shared<Handler>());
    const auto reporter = text_of(manager_fixture::new_identity());
    const auto another = text_of(manager_fixture::new_identity());
    const auto subject = c.own_word ? reporter : text_of(manager_fixture::new_identity());
    const auto elsewhere = text_of(manager_fixture::new_identity());
    auto& topology = *manager.circuits->topology_graph;
    {
      std::unique_lock lock(topology.lock);
      auto& g = topology.graph;
      for (const auto& name : {reporter, another, subject, elsewhere})
        g.upsert_node_address(routing::new_entry(name, "198.51.100.1", 443, name != subject || c.relay ? 1 : 0));
      g.add_link(id, reporter, RouteGraph::kLinkCapacity, RouteGraph::kConfirmedCost);
      g.add_link(reporter, id, RouteGraph::kLinkCapacity, RouteGraph::kConfirmedCost);
      for (const auto& other : {reporter, elsewhere}) {
        if (other == subject) continue;
        g.learn_link(subject, other);
        g.learn_link(other, subject);
      }
    }
    // Circuits that reach the subject beyond their first relay.
    auto circuit = [&](std::string name, const std::string& first) {
      relay_lib::circuit::CircuitRecord record;
      record.id = std::move(name);
      record.path = {routing::new_entry(id, "0.0.0.0", 0, 0), routing::new_entry(first, "198.51.100.1", 443, 1),
                     routing::new_entry(subject, "198.51.100.1", 443, 1)};
      record.verified_identities = std::make_shared<common::ShardedSet<std::string>>();
      manager.circuits->circuits->insert(record.id, record);
    };
    circuit("via-another", another);
    if (c.circuit_via_reporter) circuit("via-reporter", reporter);

    node_announcement::Announcement event{.pub_key = subject, .address = std::nullopt, .home_relay = std::nullopt, .node_type = static_cast<std::uint8_t>(c.relay ? 1 : 0)};
    const network::SenderContext sender{.signer = reporter, .connection_relay = reporter};
    auto outcome = network::apply_relay_event(*manager.circuits, sender, MembershipKind::Left, event, manager);
    auto* left = std::get_if<RelayEventOutcome::Left>(&outcome.value);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->accepted, c.accepted);
    EXPECT_EQ(left->node_gone, c.accepted);
    EXPECT_EQ(left->quarantined, c.marked);
    std::shared_lock lock(topology.lock);
    const auto& g = topology.graph;
    EXPECT_EQ(g.node(subject) != nullptr, !c.accepted);
    EXPECT_FALSE(g.has_link(subject, reporter));
    EXPECT_FALSE(g.has_link(reporter, subject));
    EXPECT_EQ(g.has_link(subject, elsewhere), !c.accepted);
    EXPECT_EQ(g.has_link(elsewhere, subject), !c.accepted);
    // Our own link to the reporter goes only with the reporter itself, whose connection is not open.
    EXPECT_EQ(g.has_link(id, reporter), !c.own_word);
  }
}

}  // namespace network_membership_test
