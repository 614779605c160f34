// The relays' notices as a connected test relay pushes them, and the notice handler and gossip
// learning on their own.
#include <gtest/gtest.h>

#include "relay_lib/circuit/manager.h"
#include "relay_lib/dht/routing.h"
#include "relay_lib/schema/stream_batch.h"
#include "relay_lib/schema/wire_envelope.h"
#include "vantor_client_lib/network/join_fixture.h"
#include "vantor_client_lib/network/membership.h"
#include "vantor_client_lib/network/receiver/control/relay_event.h"

namespace {

using namespace join_fixture;
namespace control = network::receiver::control;

std::string text_of(const std::shared_ptr<const asymmetric::LocalSigningKey>& key) {
  return asymmetric::encode_identity(key->identity());
}
std::string shortened(const std::string& identity) { return std::string(network::short_id(identity)); }

// A manager joined to one relay that pushes notices.
struct NoticeBench {
  JoinBench bench;
  Relay relay = bench.relay();
  JoinBench::Joined joined = bench.join({relay.key()});
  std::shared_ptr<Handler> handler = joined.handler;
  std::string id = joined.id;

  NoticeBench() { EXPECT_TRUE(joined.connected); }

  void push(std::uint16_t kind, const support::NoticeNode& node, const support::NoticeOptions& options = {}) {
    relay.side->push(relay.side->notice_frame(kind, node, options));
  }
  // Every notice pushed before has been handled once this LEFT of a stranger shows its line.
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
  n.settle();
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
  for (std::uint16_t kind : {28, 29, 30}) n.push(kind, {.pub_key = node});
  // A relay error that names its own signer: dropped without a line.
  const std::string signer = n.relay.identity();
  n.relay.side->push(n.relay.side->command_frame(31, std::vector<std::uint8_t>(signer.begin(), signer.end())));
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

TEST(RelayNotices, TheHandlerChecksTheSenderAndReportsRelayErrors) {
  JoinBench bench;
  auto handler = std::make_shared<Handler>();
  bench.register_identity(handler);
  support::RelayHandshake side;
  const auto relay = side.identity();
  const auto node = text_of(manager_fixture::new_identity());
  const auto joined = block_of(side.notice_frame(25, {.pub_key = node}));

  control::NoticeContext context{.manager = bench.manager};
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

}  // namespace

namespace {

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

}  // namespace

namespace {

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

  n.relay.side->push(n.relay.side->command_frame(31, bytes(peer), {.target = n.id}));
  n.relay.side->push(n.relay.side->command_frame(31, bytes(n.relay.identity())));
  n.relay.side->push(n.relay.side->command_frame(31, bytes(peer)));
  const std::string applied = "diag:RELAY_ERROR: relay " + n.relay_short() + " cannot reach " + shortened(peer) +
                              "; quarantined 1 adjacent circuit(s) pending re-verification";
  ASSERT_TRUE(n.handler->wait_for(applied));
  n.settle();
  EXPECT_EQ(n.handler->with("diag:SECURITY"),
            (std::vector<std::string>{"diag:SECURITY: ignored RELAY_ERROR signed by " + n.relay_short() +
                                      " on a connection to " + n.relay_short() + " (routed=true)"}));
  EXPECT_EQ(n.handler->count("diag:RELAY_ERROR"), 1u);
  EXPECT_EQ(n.bench.tasks->sweeps.load(), 1);
  bool to_peer_held = false, to_other_held = false;
  n.bench.manager->circuits->health.with(std::string_view("to-peer"), [&](const relay_lib::circuit::CircuitHealth& h) {
    to_peer_held = h.retry_at.has_value();
  });
  n.bench.manager->circuits->health.with(std::string_view("to-other"), [&](const relay_lib::circuit::CircuitHealth& h) {
    to_other_held = h.retry_at.has_value();
  });
  EXPECT_TRUE(to_peer_held);
  EXPECT_FALSE(to_other_held);
}

}  // namespace
