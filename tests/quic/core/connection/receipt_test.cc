// The server side of the record and the bookkeeping of every authenticated packet: address
// validation and NEW_TOKEN at construction, migration, the amplification limit and the
// loss-detection timer, discarding the Initial space on receipt, ECN counts and the spin bit.
#include <gtest/gtest.h>

#include "quic/core/connection/fixture.h"

namespace connection_receipt_test {

using namespace quic::core;
using quic_test::Client;
using quic_test::Server;
using std::chrono::milliseconds;

const Instant t0{};

// A datagram whose first packet is an Initial built by `c` itself, `len` bytes long.
RoutedDatagram datagram_from(Connection& c, const ConnectionId& dst, const SocketAddress& remote, std::size_t len) {
  std::vector<std::uint8_t> buf;
  auto b = PacketBuilder::make(t0, SpaceId::Initial, dst, buf, 1200, 0, true, c);
  EXPECT_TRUE(b);
  buf.push_back(0x01);
  b->pad_datagram_to(len);
  std::move(*b).finish(c, buf);
  auto parsed = PartialDecode::parse(Bytes::copy_of(buf), 8, std::array<std::uint32_t, 1>{1}, true);
  EXPECT_TRUE(parsed);
  return RoutedDatagram{t0, remote, std::nullopt, std::move(parsed->decode), std::nullopt};
}

TEST(ServerConnection, AddressValidationAndNewTokensAtConstruction) {
  auto settings = std::make_shared<ServerConfig>();
  settings->validation_token_count = 3;
  Server unvalidated(t0, false, settings);
  EXPECT_FALSE(unvalidated.connection->path.validated);
  EXPECT_TRUE(unvalidated.connection->space(SpaceId::Data).pending.new_tokens.empty());
  EXPECT_TRUE(std::get<State::Handshake>(unvalidated.connection->state.kind).state.remote_cid_set);
  EXPECT_TRUE(unvalidated.connection->space(SpaceId::Initial).pending.crypto.empty());  // waits for the client

  Server validated(t0, true, settings);
  EXPECT_TRUE(validated.connection->path.validated);
  EXPECT_EQ(validated.connection->space(SpaceId::Data).pending.new_tokens,
            (std::vector<SocketAddress>(3, validated.client_address)));
}

TEST(ServerConnection, AMigratingClientIsFollowedOnlyWhereAllowed) {
  for (const bool migration : {true, false}) {
    SCOPED_TRACE(migration ? "migration allowed" : "migration refused");
    auto settings = std::make_shared<ServerConfig>();
    settings->migration = migration;
    Server s(t0, true, settings);
    SocketAddress moved = s.client_address;
    moved.port = 50001;
    s.connection->handle_event(
        ConnectionInput{ConnectionInput::Datagram{datagram_from(*s.connection, s.remote_cid, moved, 200)}});
    EXPECT_EQ(s.connection->stats().udp_rx.ios, migration ? 1u : 0u);
    EXPECT_EQ(s.connection->stats().udp_rx.datagrams, migration ? 1u : 0u);
  }
}

TEST(ServerConnection, TheAmplificationLimitHoldsTheLossTimerUntilTheClientSendsMore) {
  Server s(t0, false);
  Connection& conn = *s.connection;
  conn.path.rtt.update(Duration{0}, milliseconds(100));
  PacketSpace& initial = conn.space(SpaceId::Initial);
  initial.record_sent(conn.path, 0, SentPacketRecord{t0, 1200, true, std::nullopt, conn.path.generation, {}});
  initial.time_of_last_ack_eliciting_packet = t0;
  conn.path.total_sent = 3600;
  conn.path.total_recvd = 1200;  // 3 x 1200 < 3601: not one more byte
  ASSERT_TRUE(conn.anti_amplification_blocked());
  conn.timers.set(Timer::LossDetection, t0 + milliseconds(5));
  conn.set_loss_detection_timer(t0);
  EXPECT_FALSE(conn.timers.get(Timer::LossDetection));

  conn.handle_event(
      ConnectionInput{ConnectionInput::Datagram{datagram_from(conn, s.remote_cid, s.client_address, 100)}});
  EXPECT_FALSE(conn.anti_amplification_blocked());
  EXPECT_EQ(conn.timers.get(Timer::LossDetection), t0 + milliseconds(300));  // the Initial space's PTO

  // Nothing in flight on a server: no timer at all.
  ASSERT_TRUE(initial.take(0));
  conn.path.remove_in_flight(1200, true);
  conn.set_loss_detection_timer(t0);
  EXPECT_FALSE(conn.timers.get(Timer::LossDetection));
}

TEST(ServerConnection, AHandshakePacketDiscardsTheInitialSpace) {
  std::shared_ptr<quic_test::RecordingController::Calls> calls;
  Server s(t0, true, std::make_shared<ServerConfig>(), quic_test::recording_settings(calls));
  Connection& conn = *s.connection;
  PacketSpace& initial = conn.space(SpaceId::Initial);
  initial.record_sent(conn.path, 0, SentPacketRecord{t0, 1200, true, std::nullopt, conn.path.generation, {}});
  initial.record_sent(conn.path, 1, SentPacketRecord{t0, 1200, true, std::nullopt, conn.path.generation, {}});
  initial.first_counted_packet = 1;  // packet 0 no longer counts for the controller
  conn.timers.set(Timer::LossDetection, t0 + milliseconds(5));

  conn.observe_received_packet(t0, SpaceId::Initial, std::nullopt, 0, false, false);
  EXPECT_TRUE(initial.keys);  // an Initial packet changes nothing
  conn.observe_received_packet(t0, SpaceId::Handshake, std::nullopt, 0, false, false);
  EXPECT_FALSE(initial.keys);
  EXPECT_TRUE(initial.sent_packets.empty());
  EXPECT_EQ(conn.path.in_flight_bytes, 0u);  // though no ACK ever came
  EXPECT_EQ(calls->recovery, (std::vector<std::string>{"removed 1"}));
  EXPECT_FALSE(conn.timers.get(Timer::LossDetection));  // re-armed: nothing left in flight

  // A client never discards on receipt.
  Client c(t0);
  c.connection->observe_received_packet(t0, SpaceId::Handshake, std::nullopt, 0, false, false);
  EXPECT_TRUE(c.connection->space(SpaceId::Initial).keys);
}

TEST(Receipt, EcnCountsAndTheSpinBit) {
  Client c(t0);
  Connection& conn = *c.connection;
  const PacketSpace& data = conn.space(SpaceId::Data);
  conn.observe_received_packet(t0, SpaceId::Data, EcnCodepoint::Ect1, 5, true, true);
  EXPECT_TRUE(conn.receiving_ecn);
  EXPECT_EQ(data.ecn_counters.ect1, 1u);
  EXPECT_FALSE(data.pending_acks.immediate_ack_required);
  EXPECT_EQ(data.rx_packet, 5u);
  EXPECT_FALSE(conn.spin);  // the client inverts the received bit
  conn.observe_received_packet(t0, SpaceId::Data, EcnCodepoint::Ce, 3, false, true);  // reordered
  EXPECT_EQ(data.ecn_counters.ce, 1u);
  EXPECT_TRUE(data.pending_acks.immediate_ack_required);
  EXPECT_EQ(data.rx_packet, 5u);
  EXPECT_FALSE(conn.spin);
  EXPECT_EQ(data.pending_acks.largest_received, 5u);
  EXPECT_EQ(conn.total_authenticated_packets, 2u);

  Server s(t0, true);
  s.connection->observe_received_packet(t0, SpaceId::Data, std::nullopt, 0, true, true);
  EXPECT_TRUE(s.connection->spin);  // the server reflects it
  EXPECT_FALSE(s.connection->receiving_ecn);
}

}  // namespace connection_receipt_test
