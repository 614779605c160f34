// The receive step of a packet on an in-memory pair: stateless resets by their size, the
// duplicate window, the integrity limit, short packets during the handshake, and the closing
// state with its replies.
#include <gtest/gtest.h>

#include <array>

#include "quic/core/connection/dispatch_support.h"
#include "quic/core/connection/pair.h"

namespace quic_test {
namespace connection_receive_test {

using namespace quic::core;

// `size` bytes that look like a short-header packet and end with `token`.
std::vector<std::uint8_t> reset_packet(std::size_t size, const ResetToken& token) {
  std::vector<std::uint8_t> p(size, 0x5c);
  p[0] = 0x43;
  std::copy(token.bytes.begin(), token.bytes.end(), p.end() - ResetToken::kSize);
  return p;
}

TEST(Receive, AStatelessResetIsAtLeast21Bytes) {
  Pair pair;
  ASSERT_TRUE(pair.handshake());
  Connection& client = *pair.client;
  ASSERT_TRUE(client.peer_params.stateless_reset_token);
  const ResetToken token = *client.peer_params.stateless_reset_token;

  // 20 bytes: too short for a reset, and too short to open.
  const auto datagrams = client.stats().udp_rx.datagrams;
  pair.inject(false, reset_packet(20, token));
  pair.run_until([] { return false; }, 100ms);  // delivered after 10 ms
  ASSERT_GT(client.stats().udp_rx.datagrams, datagrams);
  const auto failures = client.authentication_failures;
  EXPECT_TRUE(client.state.is_established());

  // 21 bytes that do not decode as a packet: the endpoint routes them by the token, the
  // connection drains at once, tells its endpoint, and keeps no Close timer.
  pair.inject(false, reset_packet(21, token));
  ASSERT_TRUE(pair.run_until([&] { return client.state.is_drained(); }, 1s));
  EXPECT_EQ(client.authentication_failures, failures);
  EXPECT_FALSE(client.timers.get(Timer::Close));
  const auto* lost = lost_reason(pair.client_events);
  ASSERT_TRUE(lost);
  EXPECT_EQ(*lost, ConnectionError::of(ConnectionError::Kind::Reset));
  EXPECT_FALSE(client.next_endpoint_event());  // Drained went to the endpoint, once
}

// During the handshake a connection belongs to one address: a reset from another is not read.
// (A connection only holds 1-RTT keys in the Handshake state in passing, so the test puts an
// established server back into it.)
TEST(Receive, AResetFromAnotherAddressDuringTheHandshakeChangesNothing) {
  Pair pair;
  ASSERT_TRUE(pair.handshake());
  Connection& server = *pair.server;
  server.state.kind = State::Handshake{HandshakeState{true, {}, std::nullopt}};
  const ResetToken token{std::array<std::uint8_t, 16>{1, 2, 3}};
  server.peer_params.stateless_reset_token = token;
  SocketAddress elsewhere = pair.client_address;
  elsewhere.port = 999;
  pair.receive(server, elsewhere, reset_packet(40, token));
  EXPECT_TRUE(server.state.is_handshake());
  pair.receive(server, pair.client_address, reset_packet(40, token));
  EXPECT_TRUE(server.state.is_drained());
}

// The 129 numbers below the next expected one are told apart; anything older counts as seen.
TEST(Receive, TheDuplicateWindow) {
  PacketSpace space(Instant{});
  ReceivedWindow& w = space.dedup;
  for (std::uint64_t n = 0; n <= 5; ++n) EXPECT_TRUE(w.insert(n)) << n;
  EXPECT_FALSE(w.insert(5));
  EXPECT_FALSE(w.insert(4));
  EXPECT_TRUE(w.insert(200));  // moves the window past everything before
  EXPECT_FALSE(w.insert(70));  // 131 below the next expected number: left of the window
  EXPECT_FALSE(w.insert(71));  // 130 below
  EXPECT_TRUE(w.insert(72));   // 129 below: the oldest the window holds
  EXPECT_FALSE(w.insert(72));
  EXPECT_FALSE(w.insert(200));
}

TEST(Receive, ADuplicatedDatagramIsReadOnce) {
  Pair pair;
  ASSERT_TRUE(pair.handshake());
  Connection& client = *pair.client;
  const auto datagram = pair.seal(*pair.server, SpaceId::Data, Frames{}.ping().max_data(1u << 30).bytes);
  LogCapture log("quic::core::connection=debug");
  pair.receive(client, pair.server_address, datagram);
  const auto pings = client.counters.frame_rx.ping;
  pair.receive(client, pair.server_address, datagram);
  EXPECT_EQ(client.counters.frame_rx.ping, pings);
  EXPECT_EQ(log.count("discarding possible duplicate packet"), 1u);
}

TEST(Receive, TheIntegrityLimit) {
  Pair pair;
  ASSERT_TRUE(pair.handshake());
  Connection& client = *pair.client;
  const std::uint64_t limit = client.space(SpaceId::Data).keys->packet.remote->integrity_limit();
  client.authentication_failures = limit - 1;
  auto forged = pair.seal(*pair.server, SpaceId::Data, Frames{}.ping().bytes);
  forged.back() ^= 0x01;  // the tag no longer verifies
  pair.receive(client, pair.server_address, forged);
  EXPECT_EQ(client.authentication_failures, limit);  // the L-th failure is dropped
  EXPECT_TRUE(client.state.is_established());
  pair.receive(client, pair.server_address, forged);
  EXPECT_TRUE(client.state.is_drained());
  EXPECT_EQ(client.error, ConnectionError::transport(TransportError::AEAD_LIMIT_REACHED("integrity limit violated")));
  EXPECT_FALSE(client.timers.get(Timer::Close));
}

// (As above: an established client put back into the Handshake state holds 1-RTT keys.)
TEST(Receive, AShortPacketDuringTheHandshakeIsDroppedButItsNumberKept) {
  Pair pair;
  ASSERT_TRUE(pair.handshake());
  Connection& client = *pair.client;
  client.state.kind = State::Handshake{HandshakeState{true, {}, std::nullopt}};
  const std::uint64_t pn = pair.server->space(SpaceId::Data).next_packet_number;
  const auto pings = client.counters.frame_rx.ping;
  LogCapture log("quic::core::connection=trace");
  pair.receive(client, pair.server_address, pair.seal(*pair.server, SpaceId::Data, Frames{}.ping().bytes));
  EXPECT_TRUE(log.contains("dropping short packet during handshake"));
  EXPECT_TRUE(client.space(SpaceId::Data).dedup.arrived(pn));
  EXPECT_EQ(client.counters.frame_rx.ping, pings);
}

TEST(Receive, ALateRetryIsIgnored) {
  Pair pair;
  ASSERT_TRUE(pair.handshake());
  LogCapture log("quic::core::connection=trace");
  std::vector<std::uint8_t> retry{0xf0, 0, 0, 0, 1, 8};
  retry.insert(retry.end(), pair.client->handshake_cid.span().begin(), pair.client->handshake_cid.span().end());
  retry.push_back(0);
  retry.insert(retry.end(), 24, 0x33);
  pair.receive(*pair.client, pair.server_address, retry);
  EXPECT_TRUE(log.contains("discarding unexpected pre-handshake packet"));
  EXPECT_TRUE(pair.client->state.is_established());
}

// Closed: only a CONNECTION_CLOSE matters, and a close goes back for the 1st, 2nd, 4th, 8th ...
// packet of the peer, never for one from elsewhere (RFC 9000 section 10.2.1).
TEST(Receive, TheClosedStateAnswersEverMoreRarely) {
  Pair pair;
  ASSERT_TRUE(pair.handshake());
  Connection& server = *pair.server;
  Connection& client = *pair.client;
  server.close(pair.now, VarInt::from_u32(3), Bytes{});
  std::vector<std::uint8_t> buffer;
  ASSERT_TRUE(server.poll_transmit(pair.now, 1, buffer));  // the close, which the client never sees
  const auto close_deadline = server.timers.get(Timer::Close);
  ASSERT_TRUE(close_deadline);
  auto ping = [&](const SocketAddress& from) {
    pair.receive(server, from, pair.seal(client, SpaceId::Data, Frames{}.ping().bytes));
  };

  std::vector<int> answered;
  for (int i = 1; i <= 10; ++i) {
    ping(pair.client_address);
    buffer.clear();
    if (server.poll_transmit(pair.now, 1, buffer)) answered.push_back(i);
  }
  EXPECT_EQ(answered, (std::vector<int>{1, 2, 4, 8}));
  EXPECT_TRUE(std::holds_alternative<State::Closed>(server.state.kind));

  // A packet from another address takes back a reply that was owed.
  for (int i = 11; i <= 16; ++i) ping(pair.client_address);
  EXPECT_TRUE(server.close_to_current_remote);
  SocketAddress elsewhere = pair.client_address;
  elsewhere.port = 4434;
  ping(elsewhere);
  EXPECT_FALSE(server.close_to_current_remote);

  // ACK and CONNECTION_CLOSE: both counted, then Draining with the same Close deadline.
  const auto acks = server.counters.frame_rx.acks;
  Frames ack_and_close;
  ack_and_close.type(0x02).v(0).v(0).v(0).v(0).connection_close(0);
  pair.receive(server, pair.client_address, pair.seal(client, SpaceId::Data, ack_and_close.bytes));
  EXPECT_TRUE(std::holds_alternative<State::Draining>(server.state.kind));
  EXPECT_EQ(server.counters.frame_rx.acks, acks + 1);
  EXPECT_EQ(server.counters.frame_rx.connection_close, 1u);
  EXPECT_EQ(server.timers.get(Timer::Close), close_deadline);
}

}  // namespace connection_receive_test
}  // namespace quic_test
