// Session control frames as a joined test relay signs them: told apart from data by their
// command, refused with one diagnostic each, and acted on. The relay's circuit verification
// answers reach the manager as command-36 frames pushed on the relay connection, so a circuit is
// verified end to end through the relay task.
#include "vantor_client_lib/network/receiver/session_control.h"

#include <thread>

#include <gtest/gtest.h>

#include "relay_lib/circuit/manager.h"
#include "relay_lib/circuit/storage.h"
#include "relay_lib/schema/envelope.h"
#include "relay_lib/schema/wire_envelope.h"
#include "support/test_relay_setup.h"
#include "vantor_client_lib/network/join_fixture.h"
#include "vantor_client_lib/network/maintenance.h"
#include "vantor_client_lib/network/receiver/envelopes.h"
#include "vantor_client_lib/vocabulary.h"

namespace receiver_session_control_test {

using namespace join_fixture;
namespace receiver = network::receiver;
namespace envelope = relay_lib::schema::envelope;
namespace wire_envelope = relay_lib::schema::wire_envelope;
namespace circuit = relay_lib::circuit;
using Bytes = std::vector<std::uint8_t>;

// The envelope with its fields rewritten by `change` (the signature covers only `data`, so a
// rewrite of the routing fields keeps it valid).
Bytes rewritten(const Bytes& bytes, const std::function<void(envelope::Fields&)>& change) {
  auto v = wire_envelope::decode_block(bytes).value();
  envelope::Fields f{.pub_key = v.pub_key,
                     .sig = v.sig,
                     .data = v.data,
                     .target = v.target,
                     .cmd = v.cmd,
                     .csig = v.csig,
                     .cpub = v.cpub,
                     .ttl = v.ttl,
                     .circuit_hop = v.circuit_hop,
                     .circuit_proof = v.circuit_proof};
  change(f);
  return envelope::write_envelope(f);
}

// A joined manager and its relay, whose answers to circuit set-ups are collected.
struct ControlBench {
  std::shared_ptr<const asymmetric::LocalSigningKey> relay_key = asymmetric::generate_signing_key().first;
  std::shared_ptr<support::RelaySetupSide> setup = std::make_shared<support::RelaySetupSide>(std::vector{relay_key});
  // Written by the relay's threads until the relay is gone.
  std::mutex mutex;
  std::vector<support::SetupAnswer> answers;
  JoinBench bench;
  Relay relay;
  JoinBench::Joined joined;
  std::shared_ptr<Handler> handler;
  std::string id;

  explicit ControlBench(std::shared_ptr<const relay_lib::config::NetworkConfig> config = cheap_config(),
                        std::optional<std::uint64_t> uni_stream_limit = std::nullopt)
      : bench({}, std::move(config)) {
    relay.side = std::make_shared<support::RelayHandshake>(relay_key, cheap_config()->difficulty.client_handshake);
    relay.relay = std::make_unique<support::TestRelay>(support::TestRelayOptions{.protocol = "vantorlink-session-v2",
                                                                                 .uni_stream_limit = uni_stream_limit,
                                                                                 .setup = setup,
                                                                                 .relay_keys = {relay_key},
                                                                                 .handshake = relay.side});
    setup->on_answer([this](const support::SetupAnswer& a) {
      std::lock_guard lock(mutex);
      answers.push_back(a);
    });
    joined = bench.join({relay.key()});
    EXPECT_TRUE(joined.connected);
    handler = joined.handler;
    id = joined.id;
    (void)new_diagnostics();  // the join's own lines
  }
  network::NetworkManager& m() { return *bench.manager; }
  network::RelayConnection connection() { return m().relays->get(relay.identity()).value(); }

  // The frame as the relay task sees it, handed to the session control handling.
  bool handle(const Bytes& bytes, const receiver::SessionControlCalls& calls = {}) {
    auto verified = envelope::verify_signed(bytes, {.before_proof = true});
    EXPECT_TRUE(verified) << verified.error();
    auto c = connection();
    return receiver::handle_session_control(bench.manager, verified->envelope, bytes,
                                            {.client = c.client.get(), .views = c.views.get()}, calls);
  }
  // Every diagnostic queued before this call has reached the handler when it returns.
  std::vector<std::string> diagnostics() {
    const std::string mark = "mark " + std::to_string(++marks);
    m().emit_diagnostic(mark);
    EXPECT_TRUE(handler->wait_for("diag:" + mark));
    std::vector<std::string> out;
    for (auto& line : handler->with("diag:"))
      if (!line.starts_with("diag:mark ")) out.push_back(line.substr(5));
    return out;
  }
  std::vector<std::string> new_diagnostics() {
    auto all = diagnostics();
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    seen = all.size();
    return fresh;
  }
  // The circuit identity -> relay, verified in the background by the manager's probes; each
  // answer of the relay comes back as a command-36 frame on the connection.
  std::string verify_circuit() {
    circuit::Path path{relay_lib::dht::routing::new_entry(id, "0.0.0.0", 0, 0),
                       relay_lib::dht::routing::new_entry(relay.identity(), relay.key(), 0, 1)};
    auto circuit_id = circuit::CircuitStorage::insert_circuit(*m().circuits, std::move(path), circuit::InsertMode::Add);
    EXPECT_TRUE(circuit_id);
    if (!circuit_id) return {};
    auto probes = network::circuit_probes();
    network::refresh_identity_circuits(m(), id, *probes);
    for (std::size_t phase = 1; phase <= 2; ++phase) {
      EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return answers.size() >= phase;
      }));
      support::SetupAnswer answer;
      {
        std::lock_guard lock(mutex);
        if (answers.size() < phase) return {};
        answer = answers[phase - 1];
      }
      relay.side->push(verification_frame(answer));
    }
    EXPECT_TRUE(eventually([&] { return m().circuits->has_live_session(*circuit_id); }));
    return *circuit_id;
  }
  Bytes verification_frame(const support::SetupAnswer& answer) const {
    return rewritten(relay.side->command_frame(36, answer.response),
                     [&](envelope::Fields& f) { f.circuit_proof = std::span<const std::uint8_t>(answer.block); });
  }

  int marks = 0;
  std::size_t seen = 0;
};

TEST(SessionControl, FramesWithoutAControlCommandPassAsData) {
  ControlBench c;
  EXPECT_FALSE(c.handle(c.relay.side->update_frame(c.id, assignment(), {.command = std::nullopt})));
  for (std::uint16_t kind : {22, 28, 38}) EXPECT_FALSE(c.handle(c.relay.side->command_frame(kind, {1, 2, 3}))) << kind;
  // A stored command 0 counts as none.
  auto frame = c.relay.side->command_frame(25, {1});
  auto view = envelope::verify_signed(frame, {.before_proof = true}).value().envelope;
  view.cmd = 0;
  auto conn = c.connection();
  EXPECT_FALSE(receiver::handle_session_control(c.bench.manager, view, frame, {.client = conn.client.get(), .views = conn.views.get()}));
  EXPECT_EQ(c.new_diagnostics(), std::vector<std::string>{});
}

TEST(SessionControl, APeerSessionControlNeedsACurrentTarget) {
  ControlBench c;
  EXPECT_TRUE(c.handle(c.relay.side->command_frame(37, {1})));
  EXPECT_EQ(c.new_diagnostics(), (std::vector<std::string>{"SESSION DROP: control target is missing"}));
  const auto stranger = asymmetric::encode_identity(asymmetric::generate_signing_key().second);
  EXPECT_TRUE(c.handle(c.relay.side->command_frame(37, {1}, {.target = stranger})));
  EXPECT_EQ(c.new_diagnostics(), (std::vector<std::string>{"SESSION DROP: control target is not registered"}));
  // Registered: opened for it, and refused there (the relay signed no control of a peer).
  EXPECT_TRUE(c.handle(c.relay.side->command_frame(37, {1}, {.target = c.id})));
  auto refused = c.new_diagnostics();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_TRUE(refused[0].starts_with("SESSION DROP: control rejected: ")) << refused[0];
}

// Another thread registers the target again between the endpoint lookup and its re-check: the
// control is dropped, never opened for the replaced registration.
TEST(SessionControl, ARegistrationReplacedMeanwhileDropsTheControl) {
  ControlBench c;
  auto key = c.m().identity_signing_key(c.id);
  int opened = 0;
  receiver::SessionControlCalls calls{
      .open = [&](const auto&, const auto&, const auto&) -> common::Result<std::optional<Bytes>, common::Error> {
        ++opened;
        return std::nullopt;
      },
      .after_endpoint_lookup = [&] { std::thread([&] { c.m().register_identity(key, c.handler); }).join(); }};
  EXPECT_TRUE(c.handle(c.relay.side->command_frame(37, {1}, {.target = c.id}), calls));
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(c.new_diagnostics(), (std::vector<std::string>{"SESSION DROP: control identity changed"}));
}

// Only what passed the envelope checks reaches the control's opening: a command-37 frame whose
// signature is another key's than the one it names is dropped before.
TEST(SessionControl, AControlSignedByAnotherKeyNeverReachesItsOpening) {
  ControlBench c;
  int opened = 0;
  receiver::SessionControlCalls calls{
      .open = [&](const auto&, const auto&, const auto&) -> common::Result<std::optional<Bytes>, common::Error> {
        ++opened;
        return std::nullopt;
      }};
  auto conn = c.connection();
  const receiver::ConnectionContext context{.client = *conn.client, .views = conn.views, .key = c.relay.key()};
  receiver::ParseInputs inputs{.manager = c.bench.manager, .connection = &context, .calls = calls};
  const auto other = asymmetric::generate_signing_key().first;
  const std::string claimed = c.relay.identity();
  auto forged = rewritten(c.relay.side->command_frame(37, {1}, {.target = c.id, .signer = other}), [&](envelope::Fields& f) {
    f.pub_key = claimed;
    f.cpub = claimed;
  });
  (void)receiver::parse_endpoint_envelope(forged, inputs);
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(c.new_diagnostics(), std::vector<std::string>{fmt::format(
                                     "SECURITY: Unpack failed (len={}): block author does not match envelope signer", forged.size())});
  const auto genuine = c.relay.side->command_frame(37, {1}, {.target = c.id});
  (void)receiver::parse_endpoint_envelope(genuine, inputs);
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(c.new_diagnostics(), std::vector<std::string>{});  // the opening said nothing to send, so nothing else did
}

TEST(SessionControl, BandwidthUpdatesOnlyFromTheConnectedRelayToATargetAndOnlyChangesArePublished) {
  ControlBench c;
  const std::string origin = "SECURITY: invalid relay bandwidth update origin or target";
  const auto update = c.relay.side->update_frame(c.id, assignment());
  // A time to live (a routed update), another signer, no target.
  EXPECT_TRUE(c.handle(rewritten(update, [](envelope::Fields& f) { f.ttl = 5; })));
  EXPECT_TRUE(c.handle(c.relay.side->update_frame(c.id, assignment(), {.signer = asymmetric::generate_signing_key().first})));
  EXPECT_TRUE(c.handle(rewritten(update, [](envelope::Fields& f) { f.target.reset(); })));
  // Before the connection's handshake fixed the relay's identity.
  auto conn = c.connection();
  auto unknown = *conn.client;
  unknown.relay_identity = std::make_shared<vantor_client_lib::client::RelayIdentitySlot>();
  auto verified = envelope::verify_signed(update, {.before_proof = true}).value();
  EXPECT_TRUE(receiver::handle_session_control(c.bench.manager, verified.envelope, update,
                                               {.client = &unknown, .views = conn.views.get()}));
  EXPECT_EQ(c.new_diagnostics(), (std::vector<std::string>{origin, origin, origin, origin}));
  EXPECT_EQ(c.handler->count("bandwidth:"), 0u);

  EXPECT_TRUE(c.handle(update));
  EXPECT_TRUE(c.handler->wait_for("bandwidth:"));
  EXPECT_TRUE(c.handle(update));  // the same assignment again: nothing new to tell
  EXPECT_EQ(c.new_diagnostics(), std::vector<std::string>{});
  EXPECT_EQ(c.handler->count("bandwidth:"), 1u);
}

TEST(SessionControl, AnEmptyEnabledKeyWhitelistRefusesEveryRelayControlButNotPeerSessionControls) {
  auto config = relay_lib::config::NetworkConfig(*cheap_config());
  config.access_control.pub_key_whitelist_enabled = true;
  ControlBench c(std::make_shared<const relay_lib::config::NetworkConfig>(std::move(config)));
  const auto node = asymmetric::encode_identity(asymmetric::generate_signing_key().second);
  EXPECT_TRUE(c.handle(c.relay.side->update_frame(c.id, assignment())));
  for (std::uint16_t kind : {25, 26, 27}) EXPECT_TRUE(c.handle(c.relay.side->notice_frame(kind, {.pub_key = node})));
  for (std::uint16_t kind : {31, 36}) EXPECT_TRUE(c.handle(c.relay.side->command_frame(kind, {1, 2})));
  EXPECT_TRUE(c.handle(c.relay.side->command_frame(37, {1})));
  const std::string denied = "SECURITY: sender denied by access policy";
  EXPECT_EQ(c.new_diagnostics(), (std::vector<std::string>{denied, denied, denied, denied, denied, denied,
                                                           "SESSION DROP: control target is missing"}));
}

TEST(SessionControl, VerificationResponsesCompleteTheCircuitSetUpOverTheRelayConnection) {
  ControlBench c;
  // Without a proof, or with one that answers no set-up of ours.
  EXPECT_TRUE(c.handle(c.relay.side->command_frame(36, {1, 2})));
  EXPECT_TRUE(c.handle(rewritten(c.relay.side->command_frame(36, {1, 2}), [](envelope::Fields& f) {
    static const Bytes junk(64, 7);
    f.circuit_proof = junk;
  })));
  const std::string rejected = "SECURITY: rejected circuit verification response";
  EXPECT_EQ(c.new_diagnostics(), (std::vector<std::string>{rejected, rejected}));

  ASSERT_FALSE(c.verify_circuit().empty());

  const std::string discovery =
      "Relay DISCOVERY: endpoint-authenticated circuit verification from " + std::string(vantor_client_lib::short_id(c.relay.identity()));
  EXPECT_EQ(std::string(vantor_client_lib::short_id(c.relay.identity())).size(), 8u);
  // The second phase's line may follow the live session by a moment.
  std::vector<std::string> lines;
  EXPECT_TRUE(eventually([&] {
    for (auto& line : c.new_diagnostics()) lines.push_back(std::move(line));
    return std::ranges::count(lines, discovery) >= 2;
  }));
  EXPECT_EQ(std::ranges::count(lines, discovery), 2);
  // The same answer again completes nothing.
  {
    std::lock_guard lock(c.mutex);
    EXPECT_TRUE(c.handle(c.verification_frame(c.answers[0])));
  }
  EXPECT_EQ(c.new_diagnostics(), (std::vector<std::string>{rejected}));
}

// A peer's control that calls for an answer: the answer goes back over the verified circuit as
// one sealed block of command 37 on a stream of its own; one the relay holds up (it grants no
// stream) is given up after 10 s on the manager's clock.
TEST(SessionControl, AnAnswerGoesBackAsOneSealedBlockOrFailsAfterTenSeconds) {
  ControlBench c(cheap_config(), 1);
  ASSERT_FALSE(c.verify_circuit().empty());
  const auto [peer_key, peer] = asymmetric::generate_signing_key();
  const std::string peer_text = asymmetric::encode_identity(peer);
  {
    auto& topology = *c.m().circuits->topology_graph;
    std::unique_lock lock(topology.lock);
    topology.graph.add_link(peer_text, c.relay.identity(), 1'000'000, 1);
  }
  receiver::SessionControlCalls calls{
      .open = [](const auto&, const auto&, const auto&) -> common::Result<std::optional<Bytes>, common::Error> {
        return std::optional<Bytes>(Bytes{9, 8, 7});
      }};
  const auto control = c.relay.side->command_frame(37, {1}, {.target = c.id, .signer = peer_key});
  const auto streams_before = c.relay.relay->connections()[0].streams.size();
  // From now on an ended stream gives the client no new one: this answer takes the last.
  c.relay.relay->hold_uni_credit();
  EXPECT_TRUE(c.handle(control, calls));
  ASSERT_TRUE(eventually([&] {
    auto streams = c.relay.relay->connections()[0].streams;
    return streams.size() > streams_before && !streams.back().verdicts.empty();
  }));
  const auto answer = c.relay.relay->connections()[0].streams.back();
  ASSERT_EQ(answer.verdicts.size(), 1u);
  EXPECT_FALSE(answer.verdicts[0].error) << *answer.verdicts[0].error;
  EXPECT_EQ(answer.verdicts[0].cmd, 37);
  ASSERT_TRUE(answer.verdicts[0].onion);
  EXPECT_FALSE(answer.verdicts[0].onion->error) << *answer.verdicts[0].onion->error;
  ASSERT_TRUE(eventually([&] { return c.m().control_permits->available() == 32; }));

  const auto deadline = c.bench.clock->now() + std::chrono::seconds(10);
  EXPECT_TRUE(c.handle(control, calls));
  ASSERT_TRUE(c.bench.clock->wait_for_sleeper(deadline));
  c.bench.clock->advance(std::chrono::seconds(10));
  ASSERT_TRUE(c.handler->wait_for("diag:Peer session response failed: "));
  EXPECT_EQ(c.handler->with("diag:Peer session response failed: "),
            (std::vector<std::string>{"diag:Peer session response failed: peer session response timed out"}));
  EXPECT_TRUE(eventually([&] { return c.m().control_permits->available() == 32; }));
}

}  // namespace receiver_session_control_test
