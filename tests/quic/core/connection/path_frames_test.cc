// The connection-ID, path, token, ACK-frequency, HANDSHAKE_DONE and DATAGRAM frames, and a
// server's migration: the remote-ID window and the retire list's bound, path challenges and
// responses, where a NEW_TOKEN goes, acknowledgement frequency, the datagram receive buffer, the
// NAT rebinding that keeps the RTT estimate, the previous path probed with its own ID, and the
// return to the previous path after a failed validation.
#include <gtest/gtest.h>

#include "quic/core/connection/dispatch_support.h"
#include "quic/core/token_store.h"

namespace connection_path_frames_test {

using namespace quic::core;
using quic_test::cid_of;
using quic_test::EstablishedServer;
using quic_test::Frames;
using quic_test::receive;
using quic_test::token_of;
using std::chrono::milliseconds;

// Tests pass this fixed instant instead of reading a clock, so deadlines can be compared exactly,
// as in t0 + 25 ms.
const Instant t0 = Instant{} + std::chrono::seconds(100);
const SocketAddress& kServer = quic_test::kServerAddress;

// Returns a copy, a snapshot taken at the call. Tests that preload the list or watch it change
// hold a reference to pending.retire_cids instead.
std::vector<std::uint64_t> retire_list(const Connection& c) { return c.space(SpaceId::Data).pending.retire_cids; }

// Half-open: range(0, 5) yields 0, 1, 2, 3, 4, and the result is empty when from is not below to.
std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t i = from; i < to; ++i) out.push_back(i);
  return out;
}

// Drains the whole endpoint queue and discards notices of other kinds, so a later call reports
// just the tokens announced since this one.
std::vector<ResetToken> reset_tokens_announced(Connection& c) {
  std::vector<ResetToken> out;
  while (auto e = c.next_endpoint_event()) {
    if (auto* t = std::get_if<EndpointNotice::ResetTokenChanged>(&e->kind)) out.push_back(t->token);
  }
  return out;
}

// The window spans five sequence numbers starting at the active one. With 0 active, 1 to 4 fit as
// spares, and 5 fits once Retire Prior To has moved the start. Each block uses a fresh connection
// because the window and the retire list carry over from frame to frame.
TEST(NewConnectionId, TheFiveSlotWindowAndRetirePriorTo) {
  {
    quic_test::Established c(t0);
    Connection& conn = *c.connection;
    ASSERT_TRUE(receive(conn, 1, Frames{}.new_connection_id(1, 0, cid_of(1), token_of(1)), kServer, t0));
    EXPECT_EQ(conn.rem_cids.active_sequence(), 0u);  // stored as a spare; a client keeps its ID
    EXPECT_TRUE(retire_list(conn).empty());

    // Retire Prior To stays at 0, so the window still covers 0 to 4 and sequence 5 falls one past
    // its end.
    auto r = receive(conn, 2, Frames{}.new_connection_id(5, 0, cid_of(5), token_of(5)), kServer, t0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::CONNECTION_ID_LIMIT_ERROR);
    EXPECT_EQ(r.error().reason, "");
    EXPECT_FALSE(r.error().frame);
  }
  {
    quic_test::Established c(t0);
    Connection& conn = *c.connection;
    // Retiring 0 moves the window to 1 through 5, which makes room for 5. Sequences 1 to 4 never
    // arrived, so the first usable ID is 5, and the four skipped numbers are retired along with 0.
    ASSERT_TRUE(receive(conn, 1, Frames{}.new_connection_id(5, 1, cid_of(5), token_of(5)), kServer, t0));
    EXPECT_EQ(conn.rem_cids.active_sequence(), 5u);
    EXPECT_EQ(conn.rem_cids.active(), cid_of(5));
    EXPECT_EQ(retire_list(conn), range(0, 5));
    // Switching IDs changes which stateless reset token counts: the endpoint is told of the new
    // one, and the copy in peer_params is replaced to match.
    EXPECT_EQ(reset_tokens_announced(conn), std::vector<ResetToken>{token_of(5)});
    EXPECT_EQ(conn.peer_params.stateless_reset_token, token_of(5));
  }
  {
    quic_test::Established c(t0);
    Connection& conn = *c.connection;
    // Retire Prior To above the sequence number: the frame reader already refuses it (RFC 9000
    // section 19.15).
    auto r = receive(conn, 1, Frames{}.new_connection_id(3, 4, cid_of(3), token_of(3)), kServer, t0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::FRAME_ENCODING_ERROR);

    // Swaps the queue by hand, since the fixture's peer uses non-empty IDs. A peer that chose
    // zero-length IDs has no ID to replace, so even a well-formed frame is refused.
    conn.rem_cids = RemoteCidQueue(ConnectionId{});  // the peer uses zero-length IDs
    r = receive(conn, 2, Frames{}.new_connection_id(1, 0, cid_of(1), token_of(1)), kServer, t0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().reason, "NEW_CONNECTION_ID when CIDs aren't in use");
  }
}

TEST(NewConnectionId, AFarJumpRetiresFiveAndLateFramesAreRetiredOneByOne) {
  quic_test::Established c(t0);
  Connection& conn = *c.connection;
  ASSERT_TRUE(receive(conn, 1, Frames{}.new_connection_id(100, 100, cid_of(100), token_of(100)), kServer, t0));
  EXPECT_EQ(conn.rem_cids.active_sequence(), 100u);
  // The jump from 0 to 100 queues the window's five slots, 0 to 4, and not all hundred skipped
  // numbers, so the work one frame causes stays bounded.
  EXPECT_EQ(retire_list(conn), range(0, 5));
  quic_test::LogCapture logs;
  // Sequences 7 and 99 lie below the active 100. Neither is stored; each is queued for retirement
  // at once so that the peer learns it is not in use. The Retire Prior To of 98 has no effect,
  // being behind the window already.
  ASSERT_TRUE(receive(conn, 2, Frames{}.new_connection_id(7, 0, cid_of(7), token_of(7)), kServer, t0));
  ASSERT_TRUE(receive(conn, 3, Frames{}.new_connection_id(99, 98, cid_of(99), token_of(99)), kServer, t0));
  EXPECT_EQ(logs.count("discarding already-retired"), 2u);
  auto expected = range(0, 5);
  expected.push_back(7);
  expected.push_back(99);
  EXPECT_EQ(retire_list(conn), expected);
  EXPECT_EQ(conn.rem_cids.active_sequence(), 100u);  // never moves back
}

// A frame may fill the list to exactly 50 entries but not beyond: 49 + 1 and 48 + 2 pass, 50 + 1
// and 49 + 2 fail. The bound matters because the peer decides how many such frames it sends,
// whereas a migration is this side's own step.
TEST(NewConnectionId, TheRetireListIsBoundedForFramesButNotForMigration) {
  struct Case {
    const char* name;
    std::size_t pending;
    // Zero keeps the fixture's initial ID; any other value is installed before the frame arrives.
    std::uint64_t active;  // the sequence number in use before the frame
    frame::NewConnectionId frame;
    bool accepted;
  };
  const Case cases[] = {
      {"a retired sequence onto 50", 50, 3, {1, 0, cid_of(1), token_of(1)}, false},
      {"a retired sequence onto 49", 49, 3, {1, 0, cid_of(1), token_of(1)}, true},
      {"retiring two onto 49", 49, 0, {2, 2, cid_of(2), token_of(2)}, false},
      {"retiring two onto 48", 48, 0, {2, 2, cid_of(2), token_of(2)}, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    quic_test::Established c(t0);
    Connection& conn = *c.connection;
    if (k.active != 0) {
      // Retire Prior To equal to the sequence makes this ID active at once. With 3 in use, the
      // frame's sequence 1 counts as already retired and costs one entry in the list.
      ASSERT_TRUE(conn.rem_cids.insert(frame::NewConnectionId{k.active, k.active, cid_of(9), token_of(9)}));
    }
    auto& list = conn.space(SpaceId::Data).pending.retire_cids;
    // Filler starting at 1000 cannot be confused with the sequences under test; the length is what
    // decides the outcome.
    list = range(1000, 1000 + k.pending);
    Frames f;
    f.new_connection_id(k.frame.sequence, k.frame.retire_prior_to, k.frame.id, k.frame.reset_token);
    auto r = receive(conn, 1, f, kServer, t0);
    if (k.accepted) {
      EXPECT_TRUE(r);
      EXPECT_EQ(list.size(), 50u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, Code::CONNECTION_ID_LIMIT_ERROR);
      EXPECT_EQ(r.error().reason, "queued too many retired CIDs");
      // A refused frame leaves the list as it was. Retiring two onto 49 does not add the first and
      // then fail on the second.
      EXPECT_EQ(list.size(), k.pending);
    }
  }

  // Switching IDs for a migration appends whatever the list holds.
  quic_test::Established c(t0);
  Connection& conn = *c.connection;
  auto& list = conn.space(SpaceId::Data).pending.retire_cids;
  list = range(1000, 1050);
  // The spare has to be in place first: it is the ID that the advance below switches to, while
  // sequence 0 becomes the list's 51st entry.
  ASSERT_TRUE(conn.rem_cids.insert(frame::NewConnectionId{1, 0, cid_of(1), token_of(1)}));
  conn.advance_remote_cid();
  EXPECT_EQ(list.size(), 51u);
  EXPECT_EQ(conn.rem_cids.active(), cid_of(1));
}

// Retire Prior To is 0 here, so the frame does not ask for the switch; the server makes it by
// itself as soon as a spare exists. A client given the same frame stays on sequence 0, as the
// first test shows.
TEST(NewConnectionId, AServerLeavesTheClientsHandshakeIdAtOnce) {
  EstablishedServer s(t0);
  Connection& conn = *s.connection;
  ASSERT_EQ(conn.rem_cids.active(), s.remote_cid);
  ASSERT_TRUE(receive(conn, 1, Frames{}.new_connection_id(1, 0, cid_of(1), token_of(1)), s.client_address, t0));
  EXPECT_EQ(conn.rem_cids.active(), cid_of(1));
  EXPECT_EQ(retire_list(conn), std::vector<std::uint64_t>{0});
  EXPECT_EQ(reset_tokens_announced(conn), std::vector<ResetToken>{token_of(1)});
}

TEST(NewConnectionId, AFloodOfRetiredSequenceNumbersStaysBounded) {
  quic_test::Established c(t0);
  Connection& conn = *c.connection;
  // Making 200 active puts every number in the flood behind the window. The five entries this jump
  // queues count towards the bound as well.
  ASSERT_TRUE(receive(conn, 1, Frames{}.new_connection_id(200, 200, cid_of(1), token_of(1)), kServer, t0));
  Frames flood;
  // All thousand frames travel in one packet, so the bound has to hold between frames, not just
  // between packets. It is reached well before the sequence numbers start to repeat at 200.
  for (std::uint64_t s = 0; s < 1000; ++s) flood.new_connection_id(s % 200, 0, cid_of(2), token_of(2));
  auto r = receive(conn, 2, flood, kServer, t0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, "queued too many retired CIDs");
  EXPECT_EQ(retire_list(conn).size(), 50u);
}

TEST(RetireConnectionId, TheEndpointHearsOfEachRetirement) {
  quic_test::Established c(t0);
  Connection& conn = *c.connection;
  // Sequence 0 and the three IDs issued below use up this limit of four. Retiring one leaves
  // three, and the notice then asks for a replacement.
  conn.peer_params.active_connection_id_limit = VarInt::from_u32(4);
  std::vector<IssuedConnectionId> issued;
  for (std::uint64_t s = 1; s <= 3; ++s) issued.push_back(IssuedConnectionId{s, cid_of(static_cast<std::uint8_t>(s)), token_of(1)});
  conn.handle_event(ConnectionInput{ConnectionInput::IssuedCids{issued, t0}});
  // Empties the queue of earlier notices, so that the next one read must come from the
  // RETIRE_CONNECTION_ID frame.
  while (conn.next_endpoint_event()) {
  }
  ASSERT_TRUE(receive(conn, 1, Frames{}.retire_connection_id(1), kServer, t0));
  auto e = conn.next_endpoint_event();
  ASSERT_TRUE(e);
  const auto& retired = std::get<EndpointNotice::RetireConnectionId>(e->kind);
  EXPECT_EQ(retired.sequence, 1u);
  EXPECT_TRUE(retired.issue_replacement);
  EXPECT_EQ(retired.now, t0);

  // Sequences up to 3 were handed out, so a peer naming 9 is retiring an ID it was never given.
  // That closes the connection with an error instead of being ignored.
  auto r = receive(conn, 2, Frames{}.retire_connection_id(9), kServer, t0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::PROTOCOL_VIOLATION);
  EXPECT_EQ(r.error().reason, "RETIRE_CONNECTION_ID for unissued sequence number");
}

// A challenge from the current address also makes the server send something ack-eliciting there:
// IMMEDIATE_ACK if the peer offered min_ack_delay, otherwise a PING. A challenge from elsewhere
// queues its response and sets neither flag.
TEST(PathChallenge, AnsweredOnItsOwnAddressAndTheCurrentPathGetsAnEliciting) {
  struct Case {
    const char* name;
    bool from_current;
    bool peer_has_min_ack_delay;
    bool ping, immediate_ack;
  };
  const Case cases[] = {
      {"current address, ACK frequency", true, true, false, true},
      {"current address, no ACK frequency", true, false, true, false},
      {"another address", false, true, false, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EstablishedServer s(t0);
    Connection& conn = *s.connection;
    if (k.peer_has_min_ack_delay) conn.peer_params.min_ack_delay = VarInt::from_u32(1000);
    SocketAddress from = s.client_address;
    if (!k.from_current) from.port = 9;
    // The size of the datagram being processed is kept with the queued response, which is why 300
    // shows up as the last member of the entry below.
    conn.received_datagram_size = 300;
    ASSERT_TRUE(receive(conn, 4, Frames{}.path_challenge(0x1111).padding(30), from, t0));
    ASSERT_TRUE(receive(conn, 3, Frames{}.path_challenge(0x2222), from, t0));  // older: the first stays
    ASSERT_EQ(conn.path_responses.size(), 1u);
    EXPECT_EQ(conn.path_responses[0], (PathResponseQueue::Entry{from, 4, 0x1111, 300}));
    const PacketSpace& data = conn.space(SpaceId::Data);
    EXPECT_EQ(data.ping_pending, k.ping);
    EXPECT_EQ(data.immediate_ack_pending, k.immediate_ack);
  }
}

TEST(PathChallenge, ChallengesFromManyAddressesKeepSixteen) {
  EstablishedServer s(t0);
  Connection& conn = *s.connection;
  // Forty ports make forty distinct addresses, and the queue holds one entry per address.
  // Challenges past the limit are dropped without an error, so each receive still succeeds.
  for (std::uint16_t port = 1; port <= 40; ++port) {
    ASSERT_TRUE(receive(conn, port, Frames{}.path_challenge(port), SocketAddress::v4({10, 0, 0, 1}, port), t0));
  }
  EXPECT_EQ(conn.path_responses.size(), PathResponseQueue::kMaxEntries);
}

TEST(PathResponse, OnlyTheRightTokenFromTheCurrentAddressValidates) {
  EstablishedServer s(t0);
  Connection& conn = *s.connection;
  // Sets up by hand a path that awaits validation: a challenge token outstanding and its timer
  // running.
  conn.path.validated = false;
  conn.path.challenge = 0xfeed;
  conn.timers.set(Timer::PathValidation, t0 + milliseconds(900));
  quic_test::LogCapture logs;
  SocketAddress other = s.client_address;
  other.port = 1;
  // First the right token from the wrong address, then the wrong token from the right address.
  // Each is logged and ignored, not treated as a protocol error, and the challenge stays open for
  // a genuine answer.
  ASSERT_TRUE(receive(conn, 1, Frames{}.path_response(0xfeed), other, t0));
  ASSERT_TRUE(receive(conn, 2, Frames{}.path_response(0xbeef), s.client_address, t0));
  EXPECT_EQ(logs.count("ignoring invalid PATH_RESPONSE"), 2u);
  EXPECT_FALSE(conn.path.validated);
  EXPECT_TRUE(conn.timers.get(Timer::PathValidation));

  // Token and address both match. Validation consumes the challenge and stops the timer, which
  // could otherwise still expire for a path already validated.
  ASSERT_TRUE(receive(conn, 3, Frames{}.path_response(0xfeed), s.client_address, t0));
  EXPECT_TRUE(conn.path.validated);
  EXPECT_FALSE(conn.path.challenge);
  EXPECT_FALSE(conn.timers.get(Timer::PathValidation));
}

TEST(NewToken, AClientStoresACopyAServerRefusesIt) {
  quic_test::Established c(t0);
  Connection& conn = *c.connection;
  auto store = std::make_shared<TokenMemoryCache>(4, 2);
  // Replaces the client's token store with one the test also holds, so that it can read back what
  // the connection saved.
  std::get<SideState::Client>(conn.side.kind).token_store = store;
  const std::vector<std::uint8_t> token{1, 2, 3, 4, 5};
  ASSERT_TRUE(receive(conn, 1, Frames{}.new_token(token).padding(500), kServer, t0));
  auto kept = store->take("relay.test");
  ASSERT_TRUE(kept);
  EXPECT_EQ(std::vector<std::uint8_t>(kept->span().begin(), kept->span().end()), token);
  EXPECT_EQ(kept->allocation_size(), token.size());  // not a view pinning the 500-byte packet

  // Built by hand as a NEW_TOKEN type followed by a length of zero. An empty token is malformed,
  // so the error is one of encoding.
  auto empty = receive(conn, 2, Frames{}.type(0x07).v(0), kServer, t0);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, Code::FRAME_ENCODING_ERROR);

  EstablishedServer s(t0);
  auto r = receive(*s.connection, 1, Frames{}.new_token(token), s.client_address, t0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::PROTOCOL_VIOLATION);
  EXPECT_EQ(r.error().reason, "client sent NEW_TOKEN");
}

TEST(HandshakeDone, EndsTheClientsHandshakeSpaceOnceAndAServerRefusesIt) {
  quic_test::Established c(t0);
  Connection& conn = *c.connection;
  ASSERT_TRUE(conn.space(SpaceId::Handshake).keys);
  ASSERT_TRUE(receive(conn, 1, Frames{}.handshake_done(), kServer, t0));
  EXPECT_FALSE(conn.space(SpaceId::Handshake).keys);
  // With the Handshake keys gone, repeated frames have nothing left to discard and are accepted.
  // The counter still includes them: one from the first packet and two from this one.
  EXPECT_TRUE(receive(conn, 2, Frames{}.handshake_done().handshake_done(), kServer, t0));
  EXPECT_EQ(conn.stats().frame_rx.handshake_done, 3u);

  EstablishedServer s(t0);
  auto r = receive(*s.connection, 1, Frames{}.handshake_done(), s.client_address, t0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, "client sent HANDSHAKE_DONE");
}

TEST(AckFrequency, StaleFramesTheOneMillisecondFloorAndTheRearmedTimer) {
  quic_test::Established c(t0);
  Connection& conn = *c.connection;
  // A reference to the live tracker, so the checks below see each change and the test can reset
  // its fields.
  AckTracker& acks = conn.space(SpaceId::Data).pending_acks;
  ASSERT_TRUE(receive(conn, 1, Frames{}.ping(), kServer, t0));  // an ack-eliciting packet waits
  ASSERT_EQ(conn.timers.get(Timer::MaxAckDelay), t0 + milliseconds(25));

  // The arguments are sequence 3, threshold 10, a delay of 1000 microseconds and reordering
  // threshold 4. The delay sits exactly on the floor and is accepted. The frame arrives 2 ms after
  // the ping, so the rearmed deadline of t0 + 1 ms is already past.
  ASSERT_TRUE(receive(conn, 2, Frames{}.ack_frequency(3, 10, 1000, 4), kServer, t0 + milliseconds(2)));
  EXPECT_EQ(conn.ack_frequency.max_ack_delay, milliseconds(1));
  EXPECT_EQ(acks.ack_eliciting_threshold, 10u);
  EXPECT_EQ(acks.reordering_threshold, 4u);
  EXPECT_EQ(conn.timers.get(Timer::MaxAckDelay), t0 + milliseconds(1));  // from the waiting packet's receipt

  // Sequence 2 is below the 3 already applied, so a reordered older request cannot undo a newer
  // one. It is skipped without an error, and its 50 ms delay never takes effect.
  ASSERT_TRUE(receive(conn, 3, Frames{}.ack_frequency(2, 1, 50000, 1), kServer, t0));  // stale
  EXPECT_EQ(conn.ack_frequency.max_ack_delay, milliseconds(1));
  EXPECT_EQ(acks.ack_eliciting_threshold, 10u);

  // One microsecond under the floor of 1000. The sequence number is noted before the delay is
  // checked, so a later frame needs a number above 5 to count as new.
  auto r = receive(conn, 4, Frames{}.ack_frequency(5, 1, 999, 1), kServer, t0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::PROTOCOL_VIOLATION);
  EXPECT_EQ(r.error().reason, "Requested Max Ack Delay in ACK_FREQUENCY frame is less than min_ack_delay");
  EXPECT_EQ(conn.ack_frequency.last_received_sequence, 5u);  // recorded though it failed
  EXPECT_EQ(conn.ack_frequency.max_ack_delay, milliseconds(1));

  // The largest delay a peer can ask for saturates, and so do the deadlines taken from it.
  ASSERT_TRUE(receive(conn, 5, Frames{}.ack_frequency(6, 1000, VarInt::kMax, 0), kServer, t0));
  EXPECT_EQ(conn.ack_frequency.max_ack_delay, Duration::max());
  // Adding the largest duration to a time after the epoch would overflow, and signed overflow is
  // undefined, so the deadline is clamped to the latest instant.
  EXPECT_EQ(conn.timers.get(Timer::MaxAckDelay), Instant{Duration::max()});
  // Clears the waiting packet and its timer, so that the next ping arms the timer from scratch.
  // This covers the second place where the saturated delay is added to a receipt time.
  acks.earliest_ack_eliciting.reset();
  acks.ack_eliciting_since_last_ack = 0;
  conn.timers.stop(Timer::MaxAckDelay);
  ASSERT_TRUE(receive(conn, 6, Frames{}.ping(), kServer, t0));
  EXPECT_EQ(conn.timers.get(Timer::MaxAckDelay), Instant{Duration::max()});

  ASSERT_TRUE(receive(conn, 7, Frames{}.immediate_ack(), kServer, t0));
  EXPECT_TRUE(acks.immediate_ack_required);
}

TEST(DatagramFrame, TheReceiveBufferChargesThirtyTwoBytesEach) {
  TransportConfig settings = TransportConfig::defaults();
  settings.datagram_receive_buffer_size = 1000;
  quic_test::Established c(t0, settings);
  Connection& conn = *c.connection;
  // 969 + 32 is 1001, one over the buffer, so no amount of dropping could make room and the peer
  // is at fault. 968 + 32 is exactly 1000 and fits.
  auto r = receive(conn, 1, Frames{}.datagram(969), kServer, t0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::PROTOCOL_VIOLATION);
  EXPECT_EQ(r.error().reason, "oversized datagram");
  ASSERT_TRUE(receive(conn, 2, Frames{}.datagram(968), kServer, t0));
  EXPECT_EQ(conn.datagrams.incoming_count(), 1u);

  // Three of 300 (996 charged), then one of 100: the oldest goes.
  quic_test::Established d(t0, settings);
  Connection& two = *d.connection;
  // The second argument fills the payload, so a datagram's first byte tells which one it is after
  // the queue has dropped some.
  ASSERT_TRUE(receive(two, 1, Frames{}.datagram(300, 1).datagram(300, 2), kServer, t0));
  ASSERT_TRUE(receive(two, 2, Frames{}.datagram(300, 3), kServer, t0));
  quic_test::LogCapture logs;
  // The new one costs 132, and 996 + 132 exceeds 1000. Dropping the first leaves 664 + 132 = 796,
  // so one drop is enough.
  ASSERT_TRUE(receive(two, 3, Frames{}.datagram(100, 4), kServer, t0));
  EXPECT_EQ(logs.count("dropping stale datagram"), 1u);
  std::vector<std::uint8_t> first_bytes;
  while (auto dg = two.datagrams.pop_incoming()) first_bytes.push_back(dg->span()[0]);
  EXPECT_EQ(first_bytes, (std::vector<std::uint8_t>{2, 3, 4}));
  // One event for the first datagram of an empty queue, none for those that joined it.
  std::size_t announced = 0;
  while (auto e = two.poll()) announced += std::holds_alternative<Event::DatagramReceived>(e->kind) ? 1 : 0;
  EXPECT_EQ(announced, 1u);
  ASSERT_TRUE(receive(two, 4, Frames{}.datagram(10), kServer, t0));
  ASSERT_TRUE(two.poll());  // the queue was emptied: announced again

  // Without a buffer size the connection does not take datagrams at all, and a single byte is
  // refused.
  settings.datagram_receive_buffer_size.reset();
  quic_test::Established none(t0, settings);
  r = receive(*none.connection, 1, Frames{}.datagram(1), kServer, t0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, "unexpected DATAGRAM frame");
}

TEST(DatagramFrame, TinyDatagramsDoNotPinTheirPackets) {
  quic_test::Established c(t0);
  Connection& conn = *c.connection;
  // Padding makes this packet over a thousand times larger than its payload. Were the queued
  // datagram a view into it, the unread byte would keep the whole packet in memory.
  ASSERT_TRUE(receive(conn, 1, Frames{}.datagram(1).padding(1100), kServer, t0));
  ASSERT_TRUE(receive(conn, 2, Frames{}.datagram(1000).padding(100), kServer, t0));
  auto tiny = conn.datagrams.pop_incoming();
  auto large = conn.datagrams.pop_incoming();
  ASSERT_TRUE(tiny && large);
  // An allocation of one byte shows that the small payload was copied out. For the large one just
  // the size is checked, so it may still share its packet's buffer.
  EXPECT_EQ(tiny->allocation_size(), 1u);
  EXPECT_EQ(large->size(), 1000u);
}

}  // namespace connection_path_frames_test
