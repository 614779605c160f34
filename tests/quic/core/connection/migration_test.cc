// A server following its client to a new address: what the new path inherits, its validation by
// PATH_CHALLENGE and PATH_RESPONSE, the previous path probed with its own connection ID, the
// validation deadline, a second migration before validation, and the return to the previous
// path when validation fails.
#include <gtest/gtest.h>

#include "quic/core/connection/dispatch_support.h"

namespace connection_migration_test {

using namespace quic::core;
using quic_test::cid_of;
using quic_test::EstablishedServer;
using quic_test::Frames;
using quic_test::receive;
using quic_test::token_of;
using std::chrono::milliseconds;

const Instant t0 = Instant{} + std::chrono::seconds(100);

SocketAddress v6(std::uint8_t last, std::uint16_t port) {
  std::array<std::uint8_t, 16> octets{};
  octets[0] = 0x20;
  octets[1] = 0x01;
  octets[15] = last;
  return SocketAddress::v6(octets, port);
}

// The first packet of a datagram the server sent, its destination ID and its frames.
struct Sent {
  SocketAddress destination;
  ConnectionId dst_cid;
  std::vector<frame::Frame> frames;
};

std::optional<Sent> next_sent(EstablishedServer& s, Instant now) {
  std::vector<std::uint8_t> buf;
  auto t = s.connection->poll_transmit(now, 1, buf);
  if (!t) return std::nullopt;
  auto opened = s.peer.open(buf);
  if (!opened || !std::holds_alternative<packet_crypto::DecryptResult>(opened->outcome)) return std::nullopt;
  Sent out{t->destination, opened->packet->header.dst_cid(), quic_test::frames_of(opened->packet->payload)};
  return out;
}

std::optional<std::uint64_t> challenge_in(const Sent& sent) {
  for (const auto& f : sent.frames) {
    if (const auto* c = std::get_if<frame::PathChallenge>(&f)) return c->token;
  }
  return std::nullopt;
}

TEST(Migration, ANatRebindingKeepsTheRttEstimateAndTheNewPathIsValidated) {
  struct Case {
    const char* name;
    SocketAddress before, after;
    bool keeps_rtt;
  };
  const SocketAddress client = SocketAddress::v4({127, 0, 0, 1}, 50000);
  const Case cases[] = {
      {"IPv4, new port", client, SocketAddress::v4({127, 0, 0, 1}, 50001), true},
      {"IPv4, new address", client, SocketAddress::v4({127, 0, 0, 2}, 50000), false},
      {"IPv6, new port", v6(1, 443), v6(1, 444), false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EstablishedServer s(t0);
    Connection& conn = *s.connection;
    conn.path.remote = k.before;
    conn.path.rtt.update(Duration{0}, milliseconds(80));
    // The client has given two more IDs: the server moves to the first at once.
    ASSERT_TRUE(receive(conn, 1,
                        Frames{}.new_connection_id(1, 0, cid_of(1), token_of(1)).new_connection_id(2, 0, cid_of(2),
                                                                                                  token_of(2)),
                        k.before, t0));
    ASSERT_EQ(conn.rem_cids.active(), cid_of(1));
    while (conn.next_endpoint_event()) {
    }

    const Instant t1 = t0 + milliseconds(10);
    ASSERT_TRUE(receive(conn, 2, Frames{}.ping(), k.after, t1));
    EXPECT_EQ(conn.path.remote, k.after);
    EXPECT_EQ(conn.path.rtt.current(), k.keeps_rtt ? milliseconds(80) : conn.config->initial_rtt);
    EXPECT_EQ(conn.path_generation, 1u);
    EXPECT_EQ(conn.path.generation, 1u);
    EXPECT_FALSE(conn.path.validated);
    ASSERT_TRUE(conn.path.challenge);
    ASSERT_TRUE(conn.prev_path);
    EXPECT_EQ(conn.prev_path->remote, k.before);
    ASSERT_TRUE(conn.prev_path->challenge);
    EXPECT_EQ(conn.prev_path_remote_cid, cid_of(1));
    EXPECT_EQ(conn.rem_cids.active(), cid_of(2));  // the new path uses a fresh ID
    EXPECT_EQ(conn.space(SpaceId::Data).pending.retire_cids, (std::vector<std::uint64_t>{0, 1}));
    auto reset = conn.next_endpoint_event();
    ASSERT_TRUE(reset);
    const auto& token = std::get<EndpointNotice::ResetTokenChanged>(reset->kind);
    EXPECT_EQ(token.remote, k.after);
    EXPECT_EQ(token.token, token_of(2));
    EXPECT_FALSE(conn.spin);
    ASSERT_TRUE(conn.timers.get(Timer::PathValidation));

    // The datagram carrying the PING pays for the first answers on the unvalidated path.
    conn.path.total_recvd = 1200;
    auto probe = next_sent(s, t1);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->destination, k.before);
    EXPECT_EQ(probe->dst_cid, cid_of(1));  // the previous path's own ID, not the active one
    EXPECT_EQ(challenge_in(*probe), conn.prev_path->challenge);

    auto challenge = next_sent(s, t1);
    ASSERT_TRUE(challenge);
    EXPECT_EQ(challenge->destination, k.after);
    EXPECT_EQ(challenge->dst_cid, cid_of(2));
    ASSERT_EQ(challenge_in(*challenge), conn.path.challenge);

    ASSERT_TRUE(receive(conn, 3, Frames{}.path_response(*challenge_in(*challenge)), k.after, t1 + milliseconds(80)));
    EXPECT_TRUE(conn.path.validated);
    EXPECT_FALSE(conn.path.challenge);
    EXPECT_FALSE(conn.timers.get(Timer::PathValidation));
    EXPECT_FALSE(conn.prev_path->challenge);
    EXPECT_FALSE(conn.prev_path->challenge_pending);
  }
}

TEST(Migration, TheValidationDeadlineTakesTheLargerProbeTimeoutAndLossStateStartsOver) {
  TransportConfig settings = TransportConfig::defaults();
  settings.initial_rtt = milliseconds(10);
  settings.adaptive_loss_thresholds = 4;
  EstablishedServer s(t0, std::make_shared<ServerConfig>(), settings);
  Connection& conn = *s.connection;
  conn.path.rtt.update(Duration{0}, milliseconds(500));  // PTO 500 + 4 x 250 + 25 = 1525 ms
  PacketSpace& data = conn.space(SpaceId::Data);
  data.next_packet_number = 40;
  data.first_counted_packet = 7;
  data.loss_thresholds = LossThresholds{9, 1};
  data.loss_time = t0;
  data.record_sent(conn.path, 30, SentPacketRecord{t0, 1200, true, std::nullopt, 0, {}});
  conn.lost_packets.record_loss(SpaceId::Data, 20, t0, t0);
  conn.timers.set(Timer::LossDetection, t0 + milliseconds(3));

  ASSERT_TRUE(receive(conn, 1, Frames{}.ping(), SocketAddress::v4({192, 0, 2, 9}, 4000), t0));
  EXPECT_EQ(conn.path.rtt.current(), milliseconds(10));
  EXPECT_EQ(conn.timers.get(Timer::PathValidation), t0 + milliseconds(3 * 1525));
  EXPECT_TRUE(conn.lost_packets.empty());
  EXPECT_FALSE(conn.lost_packets.epoch_start());
  for (SpaceId id : {SpaceId::Initial, SpaceId::Handshake, SpaceId::Data}) {
    EXPECT_EQ(conn.space(id).loss_thresholds, (LossThresholds{3, 4}));
    EXPECT_FALSE(conn.space(id).loss_time);
  }
  EXPECT_FALSE(conn.timers.get(Timer::LossDetection));
  // Unlike a failed validation, a migration keeps what counts and sends no PING for it.
  EXPECT_EQ(data.first_counted_packet, 7u);
  EXPECT_FALSE(data.ping_pending);
}

TEST(Migration, ASecondMoveBeforeValidationKeepsTheFirstPreviousPath) {
  EstablishedServer s(t0);
  Connection& conn = *s.connection;
  const SocketAddress second = SocketAddress::v4({127, 0, 0, 1}, 50001);
  const SocketAddress third = SocketAddress::v4({127, 0, 0, 1}, 50002);
  ASSERT_TRUE(receive(conn, 1, Frames{}.ping(), second, t0));
  const std::uint64_t previous_challenge = *conn.prev_path->challenge;
  ASSERT_TRUE(receive(conn, 2, Frames{}.ping(), third, t0));
  EXPECT_EQ(conn.path.remote, third);
  ASSERT_TRUE(conn.prev_path);
  EXPECT_EQ(conn.prev_path->remote, s.client_address);  // the never-validated middle path is gone
  EXPECT_EQ(conn.prev_path->challenge, previous_challenge);
  EXPECT_EQ(conn.path_generation, 2u);
}

// A failed validation goes back to the previous path, whose recovery state then starts over.
TEST(Migration, AFailedValidationRestoresThePreviousPathWithFreshRecovery) {
  std::shared_ptr<quic_test::RecordingController::Calls> calls;
  TransportConfig settings = quic_test::recording_settings(calls);
  settings.adaptive_loss_thresholds = 5;
  EstablishedServer s(t0, std::make_shared<ServerConfig>(), settings);
  Connection& conn = *s.connection;
  conn.path.rtt.update(Duration{0}, milliseconds(70));
  const SocketAddress moved = SocketAddress::v4({127, 0, 0, 1}, 50001);
  ASSERT_TRUE(receive(conn, 1, Frames{}.ping(), moved, t0));
  ASSERT_EQ(conn.path_generation, 1u);
  const Instant deadline = *conn.timers.get(Timer::PathValidation);

  // Meanwhile: packets in flight in two spaces, a loss in the ledger, looser thresholds, a loss time.
  conn.space(SpaceId::Handshake).next_packet_number = 4;
  PacketSpace& data = conn.space(SpaceId::Data);
  data.next_packet_number = 12;
  data.record_sent(conn.path, 11, SentPacketRecord{t0, 1200, true, std::nullopt, 1, {}});
  conn.lost_packets.record_loss(SpaceId::Data, 10, t0, t0);
  data.loss_thresholds = LossThresholds{8, 0};
  data.loss_time = deadline;
  conn.highest_space = SpaceId::Data;

  conn.handle_timeout(deadline);
  EXPECT_EQ(conn.path.remote, s.client_address);
  EXPECT_FALSE(conn.prev_path);
  EXPECT_EQ(conn.path_generation, 2u);
  EXPECT_EQ(conn.path.generation, 2u);
  EXPECT_EQ(conn.path.rtt.current(), conn.config->initial_rtt);
  EXPECT_FALSE(conn.path.challenge);
  EXPECT_FALSE(conn.path.challenge_pending);
  EXPECT_EQ(conn.space(SpaceId::Initial).first_counted_packet, conn.space(SpaceId::Initial).next_packet_number);
  EXPECT_EQ(conn.space(SpaceId::Handshake).first_counted_packet, 4u);
  EXPECT_EQ(data.first_counted_packet, 12u);
  EXPECT_TRUE(conn.lost_packets.empty());
  EXPECT_FALSE(conn.lost_packets.evidence_incomplete());
  for (SpaceId id : {SpaceId::Initial, SpaceId::Handshake, SpaceId::Data}) {
    EXPECT_EQ(conn.space(id).loss_thresholds, (LossThresholds{3, 5}));
    EXPECT_FALSE(conn.space(id).loss_time);
  }
  EXPECT_FALSE(conn.timers.get(Timer::LossDetection));
  EXPECT_TRUE(data.ping_pending);  // the packet in flight is judged again once acknowledged
  EXPECT_EQ(conn.rtt_sample_floor, 12u);

  // With nothing in flight no PING is owed.
  EstablishedServer quiet(t0, std::make_shared<ServerConfig>(), settings);
  ASSERT_TRUE(receive(*quiet.connection, 1, Frames{}.ping(), moved, t0));
  quiet.connection->handle_timeout(*quiet.connection->timers.get(Timer::PathValidation));
  EXPECT_EQ(quiet.connection->path.remote, quiet.client_address);
  EXPECT_FALSE(quiet.connection->space(SpaceId::Data).ping_pending);
}

}  // namespace connection_migration_test
