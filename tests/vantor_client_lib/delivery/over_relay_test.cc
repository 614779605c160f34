// Managed delivery and its acknowledgements over a real route: a network manager joined to the
// test relay, with a circuit to it that the relay's own set-up answers verified, and a test device
// attached to that relay. The device's acknowledged message reaches the manager's receive path,
// whose acknowledgement travels back over the circuit to the device; the manager's pending message
// goes to the device by the retry cycle, and the device's acknowledgement settles it; one whose
// acknowledgement is withheld is sent again once its tracked attempt expires.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/random.h"
#include "common/uuid.h"
#include "relay_lib/circuit/manager.h"
#include "relay_lib/circuit/storage.h"
#include "relay_lib/dht/routing.h"
#include "relay_lib/schema/application_payload.h"
#include "support/test_device.h"
#include "support/test_relay_road.h"
#include "support/test_relay_setup.h"
#include "vantor_client_lib/chat.h"
#include "vantor_client_lib/delivery/ack.h"
#include "vantor_client_lib/delivery/retry.h"
#include "vantor_client_lib/network/join_fixture.h"
#include "vantor_client_lib/network/maintenance.h"
#include "vantor_client_lib/network/peer_sessions/session_routes.h"
#include "vantor_client_lib/vocabulary.h"

namespace delivery_over_relay_test {

using namespace join_fixture;
namespace pending = vantor_client_lib::delivery::pending;
namespace retry = vantor_client_lib::delivery::retry;
namespace ack = vantor_client_lib::delivery::ack;
namespace chat = vantor_client_lib::chat;
namespace circuit = relay_lib::circuit;
namespace application_payload = relay_lib::schema::application_payload;
using vantor_client_lib::short_id;
using Bytes = std::vector<std::uint8_t>;

// The host's application keeps every message it is handed.
class KeepingHandler final : public manager_fixture::RecordingHandler {
 public:
  KeepingHandler() { answer = true; }
};

inline network::NetworkManagerConfig messaging() {
  network::NetworkManagerConfig config;
  config.profile = vantor_client_lib::EngineProfile::Messaging;
  return config;
}

struct DeliveryOverRelay : ::testing::Test {
  support::RelayKey relay_key = asymmetric::generate_signing_key().first;
  std::shared_ptr<support::RelaySetupSide> setup = std::make_shared<support::RelaySetupSide>(std::vector{relay_key});
  JoinBench bench{messaging()};
  Relay relay;
  std::unique_ptr<support::RelayRoad> road;
  support::TestDevice device;
  std::shared_ptr<KeepingHandler> handler = std::make_shared<KeepingHandler>();
  std::string host;
  std::string circuit_id;
  // The host's circuit is verified before the test (otherwise it waits for its first use).
  bool verified_at_start = true;

  void SetUp() override {
    relay.side = std::make_shared<support::RelayHandshake>(relay_key, cheap_config()->difficulty.client_handshake);
    relay.relay = std::make_unique<support::TestRelay>(support::TestRelayOptions{
        .protocol = "vantorlink-session-v2", .setup = setup, .relay_keys = {relay_key}, .handshake = relay.side});
    road = std::make_unique<support::RelayRoad>(*relay.relay, relay.side, setup, relay_key);
    host = bench.manager->register_identity(manager_fixture::new_identity(), handler);
    ASSERT_TRUE(bench.connect(relay.key()));
    // The host's circuit to the relay, verified by the relay's answers on the connection.
    circuit::Path path{relay_lib::dht::routing::new_entry(host, "0.0.0.0", 0, 0),
                       relay_lib::dht::routing::new_entry(relay.identity(), relay.key(), 0, 1)};
    auto inserted = circuit::CircuitStorage::insert_circuit(*m().circuits, std::move(path), circuit::InsertMode::Add);
    ASSERT_TRUE(inserted);
    circuit_id = *inserted;
    if (!verified_at_start) return;
    network::refresh_identity_circuits(m(), host, *network::circuit_probes());
    ASSERT_TRUE(eventually([&] { return m().circuits->has_live_session(circuit_id); }))
        << testing::PrintToString(setup->errors());
  }
  void TearDown() override {
    // Nothing reaches the device once the road is gone.
    road.reset();
  }

  network::NetworkManager& m() { return *bench.manager; }
  // The device attached to the relay, and the host's route graph showing it there.
  void attach_device() {
    device.attach(*road);
    ASSERT_TRUE(eventually([&] {
      return network::peer_sessions::build_identity_route(m(), host, device.identity(), 100).has_value();
    }));
  }
  // The chat message the device's client seals: the record, the acknowledgement request, its token.
  Bytes acknowledged_message(const std::string& id, const std::string& text, const common::uuid::Uuid& token) const {
    const chat::ChatMessage message{.id = id, .sender = device.identity(), .body = text, .timestamp = chat::now()};
    const Bytes encoded = chat::chat_message_to_bytes(message);
    const std::string token_text = common::uuid::to_string(token);
    return application_payload::encode_payload_messages(std::span<const std::uint8_t>(encoded), true, token_text);
  }
  pending::PendingDelivery pending_to_device(const pending::ReceiptToken& token) {
    return {.payload = std::string("hello device"),
            .target = device.identity(),
            .local_identity = host,
            .first_queued = m().now(),
            .acknowledged = true,
            .receipt_token = token};
  }
  void run_cycle() { bench.run(retry::run(bench.manager)); }
  std::optional<pending::PendingDelivery> entry(const std::string& key) {
    for (auto& [k, e] : m().pending_deliveries.snapshot())
      if (k == key) return e;
    return std::nullopt;
  }
  std::string diagnostics() const { return testing::PrintToString(handler->with("diag:")); }
};

TEST_F(DeliveryOverRelay, TheDevicesAcknowledgedMessageBringsBackOneSealedAcknowledgement) {
  ASSERT_NO_FATAL_FAILURE(attach_device());
  const auto token = common::random::bytes<16>();
  const std::string id = "2f9d4c1e-message-of-the-device";
  ASSERT_TRUE(device.deliver(*road, host, acknowledged_message(id, "ping", token))) << testing::PrintToString(device.refusals());

  // The application was handed the message; the acknowledgement went back over the circuit.
  const std::string sent = "diag:ACK sent for msg " + std::string(short_id(id)) + " to " + std::string(short_id(device.identity()));
  ASSERT_TRUE(handler->wait_for(sent, 20s)) << diagnostics() << testing::PrintToString(road->refusals());
  EXPECT_EQ(std::string(short_id(id)).size(), 8u);
  auto acks = device.deliveries(1);
  ASSERT_EQ(acks.size(), 1u) << testing::PrintToString(device.refusals());
  EXPECT_EQ(acks[0].from, host);
  auto table = application_payload::verify_ack_table(acks[0].plaintext);
  ASSERT_TRUE(table) << table.error().text();
  EXPECT_FALSE(table->msg);
  EXPECT_FALSE(table->rack);
  ASSERT_TRUE(table->ack);
  EXPECT_EQ(std::string(*table->ack), common::uuid::to_string(token));
  EXPECT_EQ(table->ack->size(), 36u);
  EXPECT_EQ(acks[0].plaintext, ack::ack_payload(token)) << "the acknowledgement's plaintext is the token's alone";
  EXPECT_EQ(handler->count("diag:ACK FAILED"), 0u) << diagnostics();

  // The same message again is acknowledged again (the sender re-sends what was not acknowledged),
  // and exactly one acknowledgement travels per copy.
  ASSERT_TRUE(device.deliver(*road, host, acknowledged_message(id, "ping", token)));
  ASSERT_EQ(device.deliveries(2).size(), 2u) << diagnostics();
  EXPECT_EQ(device.deliveries(3, 500ms).size(), 2u);
  EXPECT_EQ(road->delivered(), (std::vector<std::string>{host, device.identity(), host, device.identity()}));
  EXPECT_TRUE(road->refusals().empty()) << testing::PrintToString(road->refusals());
}

TEST_F(DeliveryOverRelay, APendingMessageReachesTheDeviceAndItsAcknowledgementSettlesIt) {
  ASSERT_NO_FATAL_FAILURE(attach_device());
  const auto token = common::random::bytes<16>();
  m().pending_deliveries.insert("msg-1", pending_to_device(token));
  const auto uses_before = m().circuits->circuits->get(circuit_id)->emitted_blocks;
  run_cycle();

  auto delivered = device.deliveries(1);
  ASSERT_EQ(delivered.size(), 1u) << diagnostics() << testing::PrintToString(device.refusals());
  EXPECT_EQ(delivered[0].from, host);
  auto table = application_payload::verify_ack_table(delivered[0].plaintext);
  ASSERT_TRUE(table) << table.error().text();
  ASSERT_TRUE(table->msg);
  EXPECT_TRUE(table->rack);
  ASSERT_TRUE(table->ack);
  EXPECT_EQ(std::string(*table->ack), common::uuid::to_string(token));
  auto message = chat::decode_chat_message(*table->msg);
  ASSERT_TRUE(message) << message.error();
  EXPECT_EQ(message->id, "msg-1");
  EXPECT_EQ(std::get<std::string>(message->body), "hello device");
  // The circuit that carried it counts the use; the sent message waits for its acknowledgement,
  // tracked under its token.
  EXPECT_EQ(m().circuits->circuits->get(circuit_id)->emitted_blocks, uses_before + 1);
  EXPECT_EQ(m().circuits->circuits->get(circuit_id)->last_used_at, m().now());
  auto waiting = entry("msg-1");
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(waiting->in_progress);
  EXPECT_EQ(waiting->attempts, 1u);
  ASSERT_TRUE(m().attempt_ledger.get(token));
  EXPECT_EQ(m().attempt_ledger.get(token)->circuit_key, circuit_id);

  // The device acknowledges: the entry is settled, status 2 to the host's application.
  ASSERT_TRUE(device.deliver(*road, host, ack::ack_payload(token)));
  ASSERT_TRUE(handler->wait_for("status:msg-1:2", 20s)) << diagnostics();
  EXPECT_FALSE(entry("msg-1"));
  EXPECT_FALSE(m().attempt_ledger.get(token));
  EXPECT_TRUE(handler->wait_for("diag:ACK received for msg msg-1 from " + std::string(short_id(device.identity()))))
      << diagnostics();
  EXPECT_EQ(handler->count("diag:SEND"), 0u) << diagnostics();
}

TEST_F(DeliveryOverRelay, AWithheldAcknowledgementBringsTheMessageAgainOnceItsAttemptExpires) {
  ASSERT_NO_FATAL_FAILURE(attach_device());
  const auto token = common::random::bytes<16>();
  m().pending_deliveries.insert("msg-2", pending_to_device(token));
  run_cycle();
  ASSERT_EQ(device.deliveries(1).size(), 1u) << diagnostics();

  // Within the 30 s the attempt is tracked, no cycle sends it again.
  bench.clock->advance(29s);
  EXPECT_EQ(network::sweep_pending(m()), 0u);
  run_cycle();
  EXPECT_EQ(device.deliveries(2, 300ms).size(), 1u);

  // Tracked for 30 s: just after, the attempt expires: outcome 3, due one back-off (1 s) later.
  bench.clock->advance(1s);
  EXPECT_EQ(network::sweep_pending(m()), 0u);
  EXPECT_TRUE(entry("msg-2")->in_progress);
  bench.clock->advance(1ms);
  (void)network::sweep_pending(m());
  auto expired = entry("msg-2");
  ASSERT_TRUE(expired);
  EXPECT_FALSE(expired->in_progress);
  EXPECT_EQ(expired->last_outcome, pending::kAckExpired);
  ASSERT_TRUE(expired->next_attempt);
  EXPECT_EQ(*expired->next_attempt, m().now().saturating_add(common::Duration::from_secs(1)));
  run_cycle();
  EXPECT_EQ(device.deliveries(2, 300ms).size(), 1u) << "not before its back-off";
  bench.clock->advance(1s);
  run_cycle();
  auto again = device.deliveries(2);
  ASSERT_EQ(again.size(), 2u) << diagnostics();
  auto table = application_payload::verify_ack_table(again[1].plaintext);
  ASSERT_TRUE(table && table->ack);
  EXPECT_EQ(std::string(*table->ack), common::uuid::to_string(token)) << "the same token, so one acknowledgement settles it";
  EXPECT_EQ(entry("msg-2")->attempts, 2u);
  EXPECT_FALSE(m().attempt_ledger.get(token)->first_attempt);

  ASSERT_TRUE(device.deliver(*road, host, ack::ack_payload(token)));
  ASSERT_TRUE(handler->wait_for("status:msg-2:2", 20s)) << diagnostics();
  EXPECT_FALSE(entry("msg-2"));
}

// Undelivered, through the network scheduler the running host starts: the target is on no relay,
// so every attempt fails (its route is deferred), and the attempts follow 1, 2, then 4 s apart
// on the manager's clock, which is moved only once the scheduler sleeps.
TEST_F(DeliveryOverRelay, FailedAttemptsThroughTheSchedulerComeOneTwoThenFourSecondsApart) {
  const auto token = common::random::bytes<16>();
  const std::string nowhere = asymmetric::encode_identity(manager_fixture::new_identity()->identity());
  auto message = pending_to_device(token);
  message.target = nowhere;
  m().pending_deliveries.insert("msg-3", message);
  const auto start = bench.clock->now();
  m().start_scheduler();
  std::vector<std::uint32_t> attempts;  // after each second's pass, seconds 0 to 7
  for (int second = 0; second <= 7; ++second) {
    // The pass of this second has ended once the scheduler sleeps until the next one.
    ASSERT_TRUE(bench.clock->wait_for_sleeper(start + std::chrono::seconds(second + 1))) << "second " << second;
    auto e = entry("msg-3");
    ASSERT_TRUE(e);
    attempts.push_back(e->attempts);
    bench.clock->advance(1s);
  }
  EXPECT_EQ(attempts, (std::vector<std::uint32_t>{1, 2, 2, 3, 3, 3, 3, 4}));
  const std::string deferred = "diag:[SEND] [msg-3] route build deferred: ";
  ASSERT_TRUE(handler->wait_for(deferred));
  EXPECT_EQ(entry("msg-3")->last_outcome, pending::kNotAttempted);
  EXPECT_EQ(device.deliveries(1, 0ms).size(), 0u);
}

// With 256 attempts tracked, the message's attempt is refused tracking and sent all the same; its
// acknowledgement still settles it.
TEST_F(DeliveryOverRelay, WithTheLedgerFullTheMessageIsSentUntrackedAndItsAcknowledgementSettlesIt) {
  ASSERT_NO_FATAL_FAILURE(attach_device());
  for (int i = 0; i < 256; ++i) {
    relay_lib::circuit::attempt_ledger::AttemptRecord filler{.circuit_key = circuit_id,
                                                             .local_identity = host,
                                                             .target = device.identity(),
                                                             .message_key = "filler-" + std::to_string(i),
                                                             .first_queued = m().now(),
                                                             .sent_at = m().now(),
                                                             .first_attempt = true};
    ASSERT_TRUE(m().attempt_ledger.track(common::random::bytes<16>(), std::move(filler)));
  }
  const auto token = common::random::bytes<16>();
  m().pending_deliveries.insert("msg-4", pending_to_device(token));
  run_cycle();
  ASSERT_EQ(device.deliveries(1).size(), 1u) << diagnostics();
  const std::string refused =
      "diag:[" + m().instance_id + "] ACK tracking refused: route attempt ledger capacity is exhausted";
  ASSERT_TRUE(handler->wait_for(refused)) << diagnostics();
  EXPECT_EQ(m().attempt_ledger.size(), 256u);
  EXPECT_FALSE(m().attempt_ledger.get(token));
  EXPECT_TRUE(entry("msg-4")->in_progress) << "sent: it waits for its acknowledgement";

  ASSERT_TRUE(device.deliver(*road, host, ack::ack_payload(token)));
  ASSERT_TRUE(handler->wait_for("status:msg-4:2", 20s)) << diagnostics();
  EXPECT_FALSE(entry("msg-4"));
}

// The host's circuit not verified yet when the acknowledgement is asked for: no route, so the
// acknowledgement waits for one; the worker asks for the identity's circuits to be verified, the
// relay's set-up answers verify the circuit, and the change wakes the worker, which sends at once.
struct DeliveryOverRelayUnverified : DeliveryOverRelay {
  DeliveryOverRelayUnverified() { verified_at_start = false; }
};

TEST_F(DeliveryOverRelayUnverified, AnAcknowledgementWithoutARouteWaitsForTheCircuitAndGoesOnceItIsVerified) {
  device.attach(*road);
  ASSERT_TRUE(handler->wait_for("diag:Peer JOINED: Client " + std::string(short_id(device.identity()))));
  ASSERT_FALSE(network::peer_sessions::build_identity_route(m(), host, device.identity(), 100));
  ASSERT_FALSE(m().circuits->has_live_session(circuit_id));

  const auto token = common::random::bytes<16>();
  ASSERT_TRUE(device.deliver(*road, host, acknowledged_message("waiting-for-a-route", "ping", token)));
  ASSERT_TRUE(handler->wait_for("diag:ACK sent for msg waiting- to " + std::string(short_id(device.identity())), 20s))
      << diagnostics();
  EXPECT_TRUE(m().circuits->has_live_session(circuit_id));
  auto acks = device.deliveries(1);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].plaintext, ack::ack_payload(token));
  EXPECT_EQ(handler->count("diag:ACK FAILED"), 0u) << diagnostics();
  // The worker's permits went back once it ended.
  EXPECT_TRUE(eventually([&] { return m().ack.route_wait_permits->available() == 256 && m().ack.send_permits->available() == 64; }));
}

}  // namespace delivery_over_relay_test
