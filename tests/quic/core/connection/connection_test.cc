// The connection record: construction from a seed, the datagram and issued-ID events, the
// statistics snapshot and the debug forms of its errors.
#include "quic/core/connection/connection.h"

#include <set>

#include <gtest/gtest.h>

#include "quic/core/connection/fixture.h"
#include "quic/core/read_error.h"

namespace connection_connection_test {

using namespace quic::core;
using quic_test::Client;
using quic_test::LogCapture;
using std::chrono::milliseconds;

const Instant t0{};

// Gathers the values a new connection derives from its seed, so that two constructions can be
// compared in one step.
struct Draws {
  std::uint64_t key_phase_size;
  bool spin_enabled;
  std::uint64_t first_skipped;
  friend bool operator==(const Draws&, const Draws&) = default;
};

// Builds a complete client for each call and copies the values out before it is destroyed; equal
// arguments must therefore give equal results.
Draws draws_of(std::uint8_t seed, bool allow_spin = true) {
  TransportConfig settings = TransportConfig::defaults();
  settings.allow_spin = allow_spin;
  Client c(t0, settings, quic_test::seed_of(seed));
  return {c.connection->key_phase_size, c.connection->spin_enabled, c.connection->packet_number_filter.next_skipped};
}

TEST(Connection, TheSeedDecidesKeyPhaseSpinAndSkippedNumber) {
  std::set<std::uint64_t> sizes;
  std::size_t spinning = 0;
  for (std::uint8_t seed = 0; seed < 40; ++seed) {
    const Draws d = draws_of(seed);
    // The second client is built from scratch, so any source of randomness besides the seed would
    // show up as a difference.
    EXPECT_EQ(d, draws_of(seed));
    EXPECT_GE(d.key_phase_size, 10u);
    EXPECT_LE(d.key_phase_size, 999u);
    EXPECT_LT(d.first_skipped, 64u);
    sizes.insert(d.key_phase_size);
    spinning += d.spin_enabled ? 1 : 0;
    // Without the spin bit nothing is drawn for it: the skipped number takes its draw.
    const Draws no_spin = draws_of(seed, false);
    EXPECT_FALSE(no_spin.spin_enabled);
    // The key phase size is drawn before the spin bit and so is unaffected by it. The skipped
    // number is not compared, because it comes from a different draw in the two cases.
    EXPECT_EQ(no_spin.key_phase_size, d.key_phase_size);
  }
  // With 990 possible sizes, 40 draws should collide about once, so more than 30 distinct values
  // leaves a wide margin.
  EXPECT_GT(sizes.size(), 30u);  // different seeds, independent draws
  // The expected count is 35 of 40. The upper bound demands at least one seed with spin off, and
  // since the seeds are fixed the outcome does not vary between runs.
  EXPECT_GT(spinning, 25u);      // 7 in 8
  EXPECT_LT(spinning, 40u);
}

TEST(Connection, AClientStartsValidatedWithItsHelloQueued) {
  Client c(t0);
  Connection& conn = *c.connection;
  EXPECT_TRUE(conn.path.validated);
  EXPECT_TRUE(conn.state.is_handshake());
  const auto& initial = conn.space(SpaceId::Initial);
  ASSERT_EQ(initial.pending.crypto.size(), 1u);
  EXPECT_EQ(initial.pending.crypto[0].offset, 0u);
  // The offset for further handshake bytes already stands just past the queued hello, so later
  // CRYPTO data would continue it without overlap.
  EXPECT_EQ(initial.crypto_offset, initial.pending.crypto[0].data.size());
  const auto& hs = std::get<State::Handshake>(conn.state.kind).state;
  ASSERT_TRUE(hs.client_hello);
  EXPECT_EQ(hs.client_hello->size(), initial.pending.crypto[0].data.size());
  EXPECT_FALSE(hs.remote_cid_set);
  EXPECT_EQ(conn.idle_timeout, milliseconds(30000));
  // Nothing has been sent yet, so no timer is running, although the idle timeout is already known.
  EXPECT_FALSE(conn.next_deadline());
  // The one identifier counted is sequence 0, which exists from construction.
  EXPECT_EQ(conn.local_cids.issued(), 1u);
}

// A datagram whose first packet is one of the client's own Initial packets.
RoutedDatagram datagram_from(Client& c, const SocketAddress& remote, bool coalesced) {
  std::vector<std::uint8_t> buf;
  auto b = PacketBuilder::make(t0, SpaceId::Initial, c.initial_dst, buf, 1200, 0, true, *c.connection);
  EXPECT_TRUE(b);
  // A single PING frame serves as the payload, and the padding then brings the packet to 300
  // bytes.
  buf.push_back(0x01);
  b->pad_datagram_to(300);
  std::move(*b).finish(*c.connection, buf);
  // The end of the first packet is noted before the buffer grows, because the remainder is cut
  // from exactly this position. The 50 zero bytes appended next make a coalesced datagram 350
  // bytes long.
  const std::size_t first = buf.size();
  if (coalesced) buf.resize(first + 50, 0);
  auto parsed = PartialDecode::parse(Bytes::copy_of(buf), 8, std::array<std::uint32_t, 1>{1}, false);
  EXPECT_TRUE(parsed);
  return RoutedDatagram{t0 + milliseconds(5), remote, std::nullopt, std::move(parsed->decode),
                        coalesced ? std::optional<Bytes>(Bytes::copy_of(std::span(buf).subspan(first)))
                                  : std::nullopt};
}

TEST(Connection, ADatagramFromAnotherAddressChangesNothingOnAClient) {
  Client c(t0);
  Connection& conn = *c.connection;
  LogCapture log("quic::core::connection=trace");
  // Only the port differs from the server's address, so the test also shows that a matching IP
  // address alone is not enough.
  SocketAddress elsewhere = quic_test::kServerAddress;
  elsewhere.port = 4434;
  const auto before = conn.stats();
  conn.handle_event(ConnectionInput{ConnectionInput::Datagram{datagram_from(c, elsewhere, true)}});
  // Comparing the whole snapshot covers every counter in it, including the received datagrams and
  // bytes.
  EXPECT_EQ(conn.stats(), before);
  EXPECT_EQ(conn.path.total_recvd, 0u);
  EXPECT_TRUE(log.contains("discarding packet from unrecognized peer 127.0.0.1:4434"));

  conn.handle_event(ConnectionInput{ConnectionInput::Datagram{datagram_from(c, quic_test::kServerAddress, true)}});
  const auto after = conn.stats();
  EXPECT_EQ(after.udp_rx.datagrams, 1u);
  // 300 bytes of first packet plus 50 of remainder: the datagram is counted whole.
  EXPECT_EQ(after.udp_rx.bytes, 350u);
  EXPECT_EQ(after.udp_rx.ios, 1u);           // the first packet reached the receive step
  EXPECT_EQ(conn.path.total_recvd, 350u);    // and the remainder counts for the amplification limit
}

TEST(Connection, IssuedIdentifiersAreAnnouncedNewestFirst) {
  Client c(t0);
  Connection& conn = *c.connection;
  std::vector<IssuedConnectionId> ids;
  // The sequence number doubles as the first byte of the identifier, which makes the three
  // identifiers distinct.
  for (std::uint8_t seq = 1; seq <= 3; ++seq) {
    ids.push_back(IssuedConnectionId{seq, ConnectionId(std::array<std::uint8_t, 8>{seq}), ResetToken{}});
  }
  conn.handle_event(ConnectionInput{ConnectionInput::IssuedCids{ids, t0}});
  const auto& queued = conn.space(SpaceId::Data).pending.new_cids;
  ASSERT_EQ(queued.size(), 3u);
  // The identifiers were handed over as 1, 2, 3, so finding 3 in front shows that the order was
  // reversed on queueing.
  EXPECT_EQ(queued[0].sequence, 3u);
  EXPECT_EQ(queued[2].sequence, 1u);
  // Three new identifiers join sequence 0.
  EXPECT_EQ(conn.local_cids.issued(), 4u);
  EXPECT_FALSE(conn.timers.get(Timer::PushNewCid));  // the generator gives no lifetime
}

TEST(Connection, StatsSnapshotBeforeAnyRttSample) {
  Client c(t0);
  const auto s = c.connection->stats();
  EXPECT_EQ(s.path.rtt, milliseconds(333));  // the initial estimate, not zero
  EXPECT_EQ(s.path.cwnd, c.connection->path.congestion->window());
  EXPECT_EQ(s.path.current_mtu, 1200u);
}

TEST(Connection, ErrorDebugForms) {
  // The expected strings fix two details: a transport error quotes its reason, while an
  // application close gives only the reason's length. The last two rows check text(), which is
  // worded for people and differs from the debug name.
  const std::pair<std::string, std::string> cases[] = {
      {debug_string(ConnectionError::of(ConnectionError::Kind::TimedOut)), "TimedOut"},
      {debug_string(ConnectionError::of(ConnectionError::Kind::CidsExhausted)), "CidsExhausted"},
      {debug_string(ConnectionError::transport(TransportError::PROTOCOL_VIOLATION("reserved bits set"))),
       "TransportError(TransportError { code: PROTOCOL_VIOLATION, frame: None, reason: \"reserved bits set\" })"},
      {debug_string(ConnectionError::application_closed(frame::ApplicationClose{VarInt::from_u32(7), Bytes{}})),
       "ApplicationClosed(ApplicationClose { error_code: 7, reason: 0 bytes })"},
      {debug_string(ReadError::reset(VarInt::from_u32(7))), "Reset(7)"},
      {debug_string(ReadError::connection_lost(ConnectionError::of(ConnectionError::Kind::Reset))),
       "ConnectionLost(Reset)"},
      {debug_string(ReadError::of(ReadError::Kind::ZeroRttRejected)), "ZeroRttRejected"},
      {ConnectionError::of(ConnectionError::Kind::CidsExhausted).text(), "CIDs exhausted"},
      {ReadError::of(ReadError::Kind::ZeroRttRejected).text(), "0-RTT rejected"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  const auto missing = TransportError::transport_parameters_missing();
  // QUIC reports a TLS alert as 0x100 plus the alert number; 0x6d is 109, missing_extension.
  EXPECT_EQ(missing.code.value, 0x16du);
  EXPECT_EQ(missing.reason, "transport parameters missing");
}

}  // namespace connection_connection_test
