// The dispatch of one Data-space packet's frames: the loop and its errors, what makes a packet
// ack-eliciting or probing, 0-RTT's refused kinds, the stream and flow-control frames, the
// peer's close, and the steps after the last frame (acknowledgement timer, stream-count credit,
// migration).
#include <gtest/gtest.h>

#include "quic/core/connection/dispatch_support.h"

namespace connection_frame_dispatch_test {

using namespace quic::core;
using quic_test::EstablishedServer;
using quic_test::Frames;
using quic_test::receive;
using std::chrono::milliseconds;

// Packets within a test all arrive at this one instant, so no outcome depends on time passing
// between them. It also differs from the default Instant{} that PeerView gives its spaces.
const Instant t0 = Instant{} + std::chrono::seconds(100);

// Takes the address by value, so the caller's copy keeps its port. 50000 becomes 50001: same host,
// different port, which is enough for a server to see a new remote.
SocketAddress moved_port(SocketAddress a) {
  a.port = static_cast<std::uint16_t>(a.port + 1);
  return a;
}

TEST(FrameDispatch, EmptyUndecodableAndCutShortPayloads) {
  quic_test::Established c(t0);
  Connection& conn = *c.connection;
  // Calls the dispatch directly, without the duplicate window and receipt bookkeeping that
  // receive() does first. Number 1 is used up here, so the cases below start at 2.
  auto empty = conn.process_payload(t0, quic_test::kServerAddress, 1, Frames{}.packet());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, Code::PROTOCOL_VIOLATION);
  EXPECT_EQ(empty.error().reason, "packet payload is empty");

  struct Case {
    const char* name;
    Frames frames;
  };
  // The last two cases fail on length: the datagram announces 50 bytes and carries 3, and a path
  // challenge needs 8 bytes and gets 3. The first two put a valid PING ahead of the bad frame,
  // which the timer check at the end relies on.
  const Case cases[] = {
      {"unknown type", Frames{}.ping().type(0x21)},
      {"cut inside a varint", Frames{}.ping().raw({0x10, 0x40})},  // MAX_DATA with half a two-byte value
      {"datagram longer than the packet", Frames{}.type(0x31).v(50).raw({1, 2, 3})},
      {"path challenge cut short", Frames{}.type(0x1a).raw({1, 2, 3})},
  };
  std::uint64_t pn = 2;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // One connection serves every case, because a failing payload is reported through the result
    // and later packets are still dispatched. Each packet needs a fresh number for the duplicate
    // window.
    auto r = receive(conn, pn++, k.frames, quic_test::kServerAddress, t0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::FRAME_ENCODING_ERROR);
    // Once the type is known, the error must name the frame it came from. For an unknown type
    // either outcome is accepted.
    EXPECT_TRUE(r.error().frame.has_value() || std::string_view(k.name) == "unknown type");
  }
  // A failed packet schedules no acknowledgement, though its PING came first.
  EXPECT_FALSE(conn.timers.get(Timer::MaxAckDelay));
}

TEST(FrameDispatch, PaddingOnlyIsNeitherCountedNorAckElicitingAndNeverMigrates) {
  EstablishedServer s(t0);
  Connection& conn = *s.connection;
  quic_test::LogCapture logs;
  const SocketAddress elsewhere = moved_port(s.client_address);
  // This is the newest packet and comes from a new address, so its content alone keeps the path in
  // place. The next test shows a PING in the same position moving it.
  ASSERT_TRUE(receive(conn, 1, Frames{}.padding(40), elsewhere, t0));
  EXPECT_EQ(conn.stats().frame_rx, FrameStats{});
  EXPECT_FALSE(conn.timers.get(Timer::MaxAckDelay));
  EXPECT_EQ(conn.path.remote, s.client_address);
  EXPECT_FALSE(logs.contains("migration initiated"));
}

TEST(FrameDispatch, APingIsAckElicitingAndMovesAServerFromTheNewestPacketOnly) {
  EstablishedServer s(t0);
  Connection& conn = *s.connection;
  const SocketAddress elsewhere = moved_port(s.client_address);

  // Reordered: an older packet from the new address leaves the path alone.
  ASSERT_TRUE(receive(conn, 9, Frames{}.padding(3), s.client_address, t0));
  // Number 5 is new to the duplicate window but lower than 9, which has already arrived. PING is
  // not a probing frame, so the packet order is what prevents the move.
  ASSERT_TRUE(receive(conn, 5, Frames{}.ping(), elsewhere, t0));
  EXPECT_EQ(conn.path.remote, s.client_address);

  // A packet with PATH_CHALLENGE and PADDING only is probing: answered, but no migration.
  ASSERT_TRUE(receive(conn, 10, Frames{}.path_challenge(0xabc).padding(20), elsewhere, t0));
  EXPECT_EQ(conn.path.remote, s.client_address);
  ASSERT_EQ(conn.path_responses.size(), 1u);
  // The response is queued for the address the challenge came from, not for the current path,
  // which still points at the client's old port.
  EXPECT_EQ(conn.path_responses[0].remote, elsewhere);

  // Both conditions now hold: 11 is the highest number so far, and PING is non-probing. The
  // generation of 1 checked below shows that a single path change was counted over the four
  // packets.
  ASSERT_TRUE(receive(conn, 11, Frames{}.ping(), elsewhere, t0));
  EXPECT_EQ(conn.path.remote, elsewhere);
  EXPECT_EQ(conn.path_generation, 1u);

  // A client never follows its peer.
  quic_test::Established c(t0);
  ASSERT_TRUE(receive(*c.connection, 1, Frames{}.ping(), moved_port(quic_test::kServerAddress), t0));
  EXPECT_EQ(c.connection->path.remote, quic_test::kServerAddress);
}

TEST(FrameDispatch, ThePeersCloseTakesEffectAfterTheLastFrameAndTheLastCloseWins) {
  {
    quic_test::Established c(t0);
    Connection& conn = *c.connection;
    // The loop keeps the latest close it meets and applies it after the last frame, so code 7
    // replaces 0x0a and the MAX_DATA behind both is still read.
    ASSERT_TRUE(receive(conn, 1, Frames{}.connection_close(0x0a).application_close(7).max_data(1 << 30),
                        quic_test::kServerAddress, t0));
    EXPECT_TRUE(std::holds_alternative<State::Draining>(conn.state.kind));
    EXPECT_TRUE(conn.close_to_current_remote);
    ASSERT_TRUE(conn.error);
    EXPECT_EQ(conn.error->kind, ConnectionError::Kind::ApplicationClosed);
    EXPECT_EQ(std::get<frame::ApplicationClose>(conn.error->payload).error_code.value(), 7u);
    EXPECT_EQ(conn.streams.peer_max_data, 1u << 30);  // the frames after a close are still handled
  }
  {
    quic_test::Established c(t0);
    Connection& conn = *c.connection;
    // The same two closes in reverse order, which shows that position decides the winner and not
    // the kind of close.
    ASSERT_TRUE(receive(conn, 1, Frames{}.application_close(7).connection_close(0x0a), quic_test::kServerAddress, t0));
    ASSERT_TRUE(conn.error);
    EXPECT_EQ(conn.error->kind, ConnectionError::Kind::ConnectionClosed);
    EXPECT_EQ(std::get<frame::ConnectionClose>(conn.error->payload).error_code, Code::PROTOCOL_VIOLATION);
  }
  {
    // An undecodable frame after the close: the step fails and the close is not applied.
    quic_test::Established c(t0);
    Connection& conn = *c.connection;
    // Type 0x40 is 64, too large for a one-byte varint, so it is written as the two bytes 0x40
    // 0x40. It therefore decodes completely and fails as an unknown type, not as a truncated one.
    auto r = receive(conn, 1, Frames{}.max_data(5000).connection_close(0).type(0x40), quic_test::kServerAddress, t0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::FRAME_ENCODING_ERROR);
    EXPECT_TRUE(conn.state.is_established());
    EXPECT_FALSE(conn.error);
    EXPECT_FALSE(conn.close_to_current_remote);
    EXPECT_EQ(conn.streams.peer_max_data, 5000u);  // the frame before the failing one took effect
  }
}

TEST(FrameDispatch, ZeroRttRefusesCryptoAndTheApplicationCloseOnly) {
  EstablishedServer s(t0);
  Connection& conn = *s.connection;
  // ACK, PING and the transport close are handled as in 1-RTT.
  ASSERT_TRUE(receive(conn, 1, Frames{}.ping().max_data(1 << 20), s.client_address, t0, true));
  EXPECT_EQ(conn.stats().frame_rx.ping, 1u);

  // The last argument of receive() wraps the frames in a 0-RTT long header, and that is what makes
  // the dispatch refuse a frame it would otherwise process.
  auto crypto = receive(conn, 2, Frames{}.crypto(0, 10), s.client_address, t0, true);
  ASSERT_FALSE(crypto);
  EXPECT_EQ(crypto.error().code, Code::PROTOCOL_VIOLATION);
  EXPECT_EQ(crypto.error().reason, "illegal frame type in 0-RTT");
  EXPECT_EQ(conn.stats().frame_rx.crypto, 1u);  // counted before it was refused

  auto close = receive(conn, 3, Frames{}.application_close(1), s.client_address, t0, true);
  ASSERT_FALSE(close);
  EXPECT_EQ(close.error().reason, "illegal frame type in 0-RTT");
  // The refused close leaves no trace on the connection: the error goes back to the caller, and
  // the peer's code 1 is not recorded.
  EXPECT_FALSE(conn.error);
}

TEST(FrameDispatch, StreamLimitFramesAtAndBeyondTwoToTheSixty) {
  quic_test::Established c(t0);
  Connection& conn = *c.connection;
  // Two low bits of a 62-bit stream ID give its initiator and direction, which leaves 2^60 streams
  // of each type. A limit of exactly that many is valid, and one more could not be numbered.
  const std::uint64_t limit = StreamId::kMaxCount;
  ASSERT_TRUE(receive(conn, 1, Frames{}.max_streams(Dir::Bi, limit), quic_test::kServerAddress, t0));
  EXPECT_EQ(conn.streams.peer_limit[0], limit);
  std::uint64_t pn = 2;
  // MAX_STREAMS and STREAMS_BLOCKED, each for bidirectional and then unidirectional streams. The
  // types are written raw so that one loop covers all four.
  for (const std::uint64_t type : {0x12u, 0x13u, 0x16u, 0x17u}) {
    SCOPED_TRACE(type);
    auto r = receive(conn, pn++, Frames{}.type(type).v(limit + 1), quic_test::kServerAddress, t0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::FRAME_ENCODING_ERROR);
  }
}

TEST(FrameDispatch, CreditThatDoesNotGrowChangesNothing) {
  quic_test::Established c(t0);
  Connection& conn = *c.connection;
  conn.streams.on_max_data(65536);
  conn.streams.on_max_streams(Dir::Uni, 10);
  // Raising the limits above may itself queue events. They are drained here so that the later
  // polls report only what the received frames caused.
  while (conn.poll()) {
  }
  // One value below the current credit (100 against 65536), one equal to it (10) and one below it
  // (3). Limits only ever rise, so a reordered or repeated frame cannot take credit back.
  ASSERT_TRUE(receive(conn, 1, Frames{}.max_data(100).max_streams(Dir::Uni, 10).max_streams(Dir::Uni, 3),
                      quic_test::kServerAddress, t0));
  EXPECT_EQ(conn.streams.peer_max_data, 65536u);
  EXPECT_EQ(conn.streams.peer_limit[1], 10u);
  EXPECT_FALSE(conn.poll());

  ASSERT_TRUE(receive(conn, 2, Frames{}.max_streams(Dir::Uni, 11), quic_test::kServerAddress, t0));
  auto e = conn.poll();
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<Event::Stream>(e->kind).notice, streams::StreamNotice::available(Dir::Uni));
}

TEST(FrameDispatch, StreamStateChecksOfBlockedAndStopSendingFrames) {
  quic_test::Established c(t0);  // a client: its own streams have bit 0 clear
  Connection& conn = *c.connection;
  // Bit 0 is the initiator (1 for the server) and bit 1 the direction (1 for unidirectional). So 2
  // is 0b10, a client unidirectional stream, and 3 is 0b11, a server one.
  const StreamId own_uni{2}, own_bidi_unopened{0}, peer_uni{3}, peer_bidi{1};
  struct Case {
    const char* name;
    Frames frames;
    std::optional<const char*> reason;  // STREAM_STATE_ERROR with it, or success
  };
  const Case cases[] = {
      {"blocked on a send-only stream", Frames{}.stream_data_blocked(own_uni, 5),
       "STREAM_DATA_BLOCKED on send-only stream"},
      {"blocked on a stream that never existed", Frames{}.stream_data_blocked(StreamId{4 * 77 + 1}, 5), std::nullopt},
      {"blocked on a peer's uni stream", Frames{}.stream_data_blocked(peer_uni, 0), std::nullopt},
      {"stop on a receive-only stream", Frames{}.stop_sending(peer_uni, 1), "STOP_SENDING on recv-only stream"},
      {"stop on an own stream never opened", Frames{}.stop_sending(own_bidi_unopened, 1),
       "STOP_SENDING on unopened stream"},
      {"stop on a peer's bidi stream not yet opened", Frames{}.stop_sending(peer_bidi, 1), std::nullopt},
  };
  std::uint64_t pn = 1;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = receive(conn, pn++, k.frames, quic_test::kServerAddress, t0);
    if (!k.reason) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::STREAM_STATE_ERROR);
    EXPECT_EQ(r.error().reason, *k.reason);
    // These errors come from the stream state checks, not from decoding, and carry no frame type.
    EXPECT_FALSE(r.error().frame);
  }
  // Once opened, the same stream may be stopped.
  conn.streams.on_max_streams(Dir::Bi, 1);
  // Opening needs the peer's credit, which the line above grants for one stream. The first client
  // bidirectional ID is 0, the one refused as unopened in the table.
  ASSERT_EQ(conn.streams.open(Dir::Bi, false), own_bidi_unopened);
  auto opened = receive(conn, pn++, Frames{}.stop_sending(own_bidi_unopened, 1), quic_test::kServerAddress, t0);
  EXPECT_TRUE(opened) << opened.error().text();
}

TEST(FrameDispatch, AStreamOwedAWindowUpdateLosesItOnceItCannotUseIt) {
  quic_test::Established c(t0);
  Connection& conn = *c.connection;
  ControlFrameQueue& pending = conn.space(SpaceId::Data).pending;
  const StreamId a{1}, b{5};  // two bidirectional streams of the server
  ASSERT_TRUE(receive(conn, 1, Frames{}.stream(a, 0, 10, false).stream(b, 0, 10, false), quic_test::kServerAddress, t0));
  // The owed updates are inserted by hand, since nothing has been read that would make the
  // connection owe them. `pending` refers to the live queue that the dispatch edits.
  pending.max_stream_data.insert(a);
  pending.max_stream_data.insert(b);
  ASSERT_TRUE(receive(conn, 2, Frames{}.stream(a, 10, 10, false), quic_test::kServerAddress, t0));
  EXPECT_TRUE(pending.max_stream_data.contains(a));  // still open and without a final size

  // The FIN fixes the final size of `a` at 20 + 1 = 21. The reset gives `b` a final size of 10,
  // matching the 10 bytes already received. With the size known, more window is of no use to the
  // sender.
  ASSERT_TRUE(receive(conn, 3, Frames{}.stream(a, 20, 1, true).reset_stream(b, 9, 10), quic_test::kServerAddress, t0));
  EXPECT_FALSE(pending.max_stream_data.contains(a));
  EXPECT_FALSE(pending.max_stream_data.contains(b));

  // Stopped by the application: any later STREAM frame ends the owed update.
  const StreamId stopped{9};
  ASSERT_TRUE(receive(conn, 4, Frames{}.stream(stopped, 0, 10, false), quic_test::kServerAddress, t0));
  ASSERT_TRUE(conn.recv_stream(stopped).stop(VarInt::from_u32(3)));
  pending.max_stream_data.insert(stopped);
  // No FIN here, so no final size is known: the earlier stop alone makes the update pointless.
  ASSERT_TRUE(receive(conn, 5, Frames{}.stream(stopped, 10, 5, false), quic_test::kServerAddress, t0));
  EXPECT_FALSE(pending.max_stream_data.contains(stopped));
}

TEST(FrameDispatch, MaxStreamsIsOwedOnceMoreThanAnEighthIsUnannounced) {
  for (const std::uint64_t unannounced : {12u, 13u}) {
    SCOPED_TRACE(unannounced);
    quic_test::Established c(t0);  // 100 concurrent peer streams of each direction by default
    Connection& conn = *c.connection;
    ASSERT_EQ(conn.streams.remote_concurrency[0], 100u);
    // Raises the limit without announcing it. An eighth of 100 is 12 in integer division, and the
    // comparison is strict: 12 unannounced streams are not enough, 13 are.
    conn.streams.local_limit[0] = conn.streams.announced_limit[0] + unannounced;
    // The check runs after the last frame of a packet, whatever the frames were, so a lone PING
    // triggers it.
    ASSERT_TRUE(receive(conn, 1, Frames{}.ping(), quic_test::kServerAddress, t0));
    EXPECT_EQ(conn.space(SpaceId::Data).pending.max_streams[0], unannounced == 13);
  }
}

TEST(FrameDispatch, AFailingFrameKeepsTheEffectsOfTheFramesBeforeIt) {
  quic_test::Established c(t0);
  Connection& conn = *c.connection;
  // Stream 3 is a server unidirectional stream, which a client can only receive on, so
  // STOP_SENDING fails. The loop ends there, and the second MAX_DATA is never applied: the limit
  // stays at 1 << 22.
  auto r = receive(conn, 1, Frames{}.max_data(1 << 22).handshake_done().stop_sending(StreamId{3}, 0).max_data(1 << 23),
                   quic_test::kServerAddress, t0);
  ASSERT_FALSE(r);
  EXPECT_EQ(conn.streams.peer_max_data, 1u << 22);
  EXPECT_FALSE(conn.space(SpaceId::Handshake).keys);  // HANDSHAKE_DONE took effect
  // The frames handled before the failure were ack-eliciting, yet the timer is set only after the
  // last frame, a step this packet never reaches.
  EXPECT_FALSE(conn.timers.get(Timer::MaxAckDelay));
}

TEST(FrameDispatch, AnAckFrameReachesAckProcessing) {
  quic_test::Established c(t0);
  Connection& conn = *c.connection;
  // Nothing was sent: acknowledging packet 3 is an optimistic ACK.
  auto r = receive(conn, 1, Frames{}.ack(3), quic_test::kServerAddress, t0, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, "unsent packet acked");
}

}  // namespace connection_frame_dispatch_test
