/*
 * Drives a client connection's fill_packet directly and checks which queued frames go into a 1-RTT
 * packet, and what stays queued. Tests put state straight into the Data space, the path or the
 * datagram queue, then call the fixture's fill, which builds a packet, seals it and opens it again
 * with the peer's view. Expectations therefore cover both the returned PacketContents and the
 * frames read back from the wire. Queue state carries over from one fill to the next, so the order
 * of fills within a test matters.
 */
#include <gtest/gtest.h>

#include "quic/core/connection/connection.h"
#include "quic/core/connection/packet_builder.h"
#include "quic/core/connection/tx_support.h"

namespace connection_frame_population_test {

using namespace quic::core;
using namespace std::chrono_literals;
using quic_test::Quiet;
using quic_test::Script;

// The same instant is passed to every call, so no time elapses and no expectation depends on a
// timer.
const Instant kStart{};

// `conn` refers into the object owned by `c`, so `c` has to be declared, and thus initialized,
// first.
struct Fixture {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  Quiet c;
  Connection& conn;
  std::vector<std::uint8_t> buf;

  explicit Fixture(TransportConfig settings = TransportConfig::defaults())
      : c(kStart, quic_test::scripted(script, std::move(settings))), conn(*c.connection) {}

  // Fills one Data packet whose frames may use `room` bytes; returns its contents and frames.
  std::pair<PacketContents, std::vector<frame::Frame>> fill(std::size_t room) {
    // The buffer is reused; stale bytes would be parsed as further packets by open_all.
    buf.clear();
    auto b = PacketBuilder::make(kStart, SpaceId::Data, c.dst, buf, 1200, 0, true, conn);
    // Measured after the builder has started the packet, so `room` counts frame bytes and leaves
    // the header out.
    const std::size_t max = buf.size() + room;
    PacketContents contents = conn.fill_packet(kStart, SpaceId::Data, buf, max, b->packet_number);
    EXPECT_LE(buf.size(), max);
    // Raises the builder's end to cover what was just written, before the builder finishes the
    // packet.
    b->max_end = std::max(b->max_end, buf.size());
    std::move(*b).finish_and_record(kStart, conn, std::nullopt, buf);
    auto packets = quic_test::open_all(c.peer, buf);
    // A datagram that yields no packet and a packet without frames both come back as an empty
    // list.
    return {std::move(contents), packets.empty() ? std::vector<frame::Frame>{} : packets[0].frames};
  }
};

TEST(FramePopulation, CryptoNeedsSeventeenBytesOfRoomAndSplitsLargeChunks) {
  Fixture f;
  auto& crypto = f.conn.space(SpaceId::Data).pending.crypto;
  crypto.push_back(frame::Crypto{0, Bytes::copy_of(std::vector<std::uint8_t>(100, 7))});
  EXPECT_TRUE(f.fill(17).second.empty());  // room must exceed the bound
  ASSERT_EQ(crypto.size(), 1u);
  auto [contents, frames] = f.fill(18);
  ASSERT_EQ(frames.size(), 1u);
  // Of the 18 bytes, one goes to the frame type, one to offset 0 and two are set aside for the
  // length, leaving 14 for data.
  EXPECT_EQ(std::get<frame::Crypto>(frames[0]).data.size(), 18u - 1 - 1 - 2);
  EXPECT_EQ(crypto.at(0).offset, 14u);  // the remainder stays first in line
  // The record for retransmission holds the 14 bytes sent, not the original 100.
  EXPECT_EQ(contents.retransmittable_frames->crypto.at(0).data.size(), 14u);

  crypto.clear();
  // One frame's data is capped at 16383 bytes, the largest length a two-byte varint can hold. The
  // 20000 bytes thus become 16383 at offset 0 and 3617 at offset 16383.
  crypto.push_back(frame::Crypto{0, Bytes::copy_of(std::vector<std::uint8_t>(20000, 7))});
  std::vector<std::uint8_t> big;
  const std::size_t start = big.size();
  // Calls fill_packet without a builder, because 40000 bytes exceed the 1200-byte packets that
  // fill makes; nothing is sealed here.
  PacketContents c = f.conn.fill_packet(kStart, SpaceId::Data, big, start + 40000, 0);
  ASSERT_EQ(c.retransmittable_frames->crypto.size(), 2u);
  EXPECT_EQ(c.retransmittable_frames->crypto[0].data.size(), 16383u);
  EXPECT_EQ(c.retransmittable_frames->crypto[1].offset, 16383u);
  EXPECT_TRUE(crypto.empty());
}

TEST(FramePopulation, ManyNonAckElicitingPacketsMakeAnAckDue) {
  // The two counts sit on either side of the bound: ten such packets leave the ACK unsent, the
  // eleventh makes it due.
  for (const std::uint64_t count : {std::uint64_t{10}, std::uint64_t{11}}) {
    Fixture f;
    AckTracker& acks = f.conn.space(SpaceId::Data).pending_acks;
    // The range is half-open, so packets 0 to count - 1 are recorded as received.
    acks.ranges.insert(0, count);
    acks.non_ack_eliciting_since_last_ack = count;
    auto [contents, frames] = f.fill(1000);
    EXPECT_EQ(contents.acked_up_to.has_value(), count == 11) << count;
    EXPECT_EQ(frames.size(), count == 11 ? 1u : 0u) << count;
  }
}

TEST(FramePopulation, AckFrequencyRequestsThePeersDelayWithinItsBounds) {
  struct Case {
    Duration peer_max;             // the peer's maximum ACK delay as last acknowledged
    std::optional<Duration> min;   // the peer's minimum ACK delay
    Duration rtt;
    std::uint64_t requested_us;
  };
  // The starting value is the peer's current maximum, limited above by max(RTT, 25 ms) and then
  // below by the peer's minimum. In the second row the RTT lifts the upper limit to 60 ms, so 40
  // ms passes unchanged.
  const Case cases[] = {
      {40ms, std::nullopt, 5ms, 25'000},  // at most max(RTT, 25 ms)
      {40ms, std::nullopt, 60ms, 40'000},
      {1ms, 2ms, 5ms, 2'000},             // at least the peer's minimum
      {10ms, 30ms, 5ms, 30'000},          // crossed bounds: the minimum wins
  };
  for (const Case& k : cases) {
    TransportConfig settings = TransportConfig::defaults();
    settings.ack_frequency = AckFrequencyPolicy{VarInt::from_u32(2), VarInt::from_u32(3), std::nullopt};
    Fixture f(settings);
    f.conn.ack_frequency.peer_max_ack_delay = k.peer_max;
    // Duration counts nanoseconds and the parameter is in microseconds, hence the division: 2 ms
    // is 2,000,000 and becomes 2000.
    if (k.min) f.conn.peer_params.min_ack_delay = VarInt::from_u64_checked(static_cast<std::uint64_t>(k.min->count() / 1000));
    f.conn.path.rtt.update(0ms, k.rtt);
    f.conn.space(SpaceId::Data).pending.ack_frequency = true;
    auto [contents, frames] = f.fill(1000);
    ASSERT_EQ(frames.size(), 1u);
    const auto& sent = std::get<frame::AckFrequency>(frames[0]);
    EXPECT_EQ(sent.request_max_ack_delay.value(), k.requested_us) << k.requested_us;
    EXPECT_EQ(sent.ack_eliciting_threshold.value(), 2u);
    EXPECT_EQ(sent.reordering_threshold.value(), 3u);
    EXPECT_EQ(sent.sequence.value(), 0u);
    EXPECT_TRUE(contents.retransmittable_frames->ack_frequency);
    // Sending uses up sequence 0 and leaves the request marked as in flight.
    ASSERT_TRUE(f.conn.ack_frequency.in_flight);
    EXPECT_EQ(f.conn.ack_frequency.next_sequence, 1u);
  }
}

TEST(FramePopulation, PathChallengeInEveryPacketWhileValidating) {
  Fixture f;
  f.conn.path.challenge = 0xabcdef0123456789;
  f.conn.path.challenge_pending = true;
  // The pending flag is set once, before the loop, yet both packets carry the token: the challenge
  // is repeated while it remains set on the path.
  for (int i = 0; i < 2; ++i) {
    auto [contents, frames] = f.fill(1000);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(std::get<frame::PathChallenge>(frames[0]).token, 0xabcdef0123456789u);
    EXPECT_TRUE(contents.needs_padding);
    EXPECT_TRUE(contents.unretransmittable);
  }
  EXPECT_FALSE(f.conn.path.challenge_pending);
}

TEST(FramePopulation, DatagramThatDoesNotFitLetsStreamDataFillThePacket) {
  Fixture f;
  // Without these limits the client could neither open a stream nor send on it. The bidi_remote
  // limit is the one that governs streams this client opens, since it is named from the peer's
  // side.
  TransportParameters peer;
  peer.initial_max_data = VarInt::from_u32(100000);
  peer.initial_max_stream_data_bidi_remote = VarInt::from_u32(100000);
  peer.initial_max_streams_bidi = VarInt::from_u32(1);
  f.conn.streams.apply_peer_params(peer);
  const StreamId id = *f.conn.streams.open(Dir::Bi, false);
  ASSERT_TRUE(f.conn.send_stream(id).write(std::vector<std::uint8_t>(300, 1)));
  f.conn.datagrams.push_outgoing(Bytes::copy_of(std::vector<std::uint8_t>(900, 2)));
  // The 900-byte datagram cannot fit in 500 bytes, but the 300 bytes of stream data can; the
  // datagram keeps its place in the queue.
  auto [contents, frames] = f.fill(500);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<frame::Stream>(frames[0]));
  EXPECT_EQ(f.conn.datagrams.outgoing_count(), 1u);
  EXPECT_FALSE(contents.unretransmittable);
}

TEST(FramePopulation, ARefusedDatagramSenderHearsOnceThatRoomReturned) {
  TransportConfig settings = TransportConfig::defaults();
  settings.datagram_send_buffer_size = 1000;
  Fixture f(settings);
  // Drains all waiting events, so each call counts what arrived since the previous one.
  auto room_events = [&] {
    std::size_t n = 0;
    while (auto e = f.conn.poll()) n += std::holds_alternative<Event::DatagramRoomAvailable>(e->kind) ? 1 : 0;
    return n;
  };
  // 600 and 400 bytes fill the 1000-byte buffer exactly. With frame overhead they exceed 1000
  // bytes of room, which is why two fills are needed to empty it.
  ASSERT_TRUE(f.conn.send_datagram(Bytes::copy_of(std::vector<std::uint8_t>(600, 1))));
  ASSERT_TRUE(f.conn.send_datagram(Bytes::copy_of(std::vector<std::uint8_t>(400, 2))));  // exactly full
  (void)f.fill(1000);
  (void)f.fill(1000);
  ASSERT_EQ(f.conn.datagrams.outgoing_count(), 0u);
  EXPECT_EQ(room_events(), 0u);  // nobody was refused

  ASSERT_TRUE(f.conn.send_datagram(Bytes::copy_of(std::vector<std::uint8_t>(900, 3))));
  // 900 + 101 is one byte over the buffer's limit, so this is refused and the sender is marked as
  // blocked.
  EXPECT_FALSE(f.conn.send_datagram(Bytes::copy_of(std::vector<std::uint8_t>(101, 4))));
  EXPECT_FALSE(f.conn.send_datagram(Bytes::copy_of(std::vector<std::uint8_t>(200, 5))));
  EXPECT_TRUE(f.conn.datagrams.blocked());
  (void)f.fill(100);  // the queued one does not fit: no room has returned yet
  EXPECT_EQ(room_events(), 0u);
  (void)f.fill(1000);
  EXPECT_EQ(room_events(), 1u);  // once, for both refusals
  EXPECT_FALSE(f.conn.datagrams.blocked());
  // The blocked mark was cleared with the event, so draining an accepted datagram raises no
  // further one.
  ASSERT_TRUE(f.conn.send_datagram(Bytes::copy_of(std::vector<std::uint8_t>(10, 6))));
  (void)f.fill(1000);
  EXPECT_EQ(room_events(), 0u);
}

TEST(FramePopulation, NewTokenOnAClientIsAProgrammingError) {
  Fixture f;
  f.conn.space(SpaceId::Data).pending.new_tokens.push_back(quic_test::kServerAddress);
  // EXPECT_DEATH runs the statement in a child process, so the abort does not end the test run,
  // and matches the text against the child's stderr.
  EXPECT_DEATH((void)f.fill(1000), "NEW_TOKEN frames should not be enqueued by clients");
}

}  // namespace connection_frame_population_test
