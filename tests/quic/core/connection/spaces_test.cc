// Packet-number spaces: skipped Data-space numbers, the sent-packet bookkeeping with its tail of
// acknowledgement-only packets, loss probes and the merge of owed frames.
#include "quic/core/connection/spaces.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

namespace connection_spaces_test {

using namespace quic::core;

// The one moment used for every packet and space here, so no outcome depends on elapsed time.
const Instant t0{};

// Only the first byte varies, so each `n` gives its own repeatable random sequence.
ChaChaRng::Seed seed(std::uint8_t n) {
  ChaChaRng::Seed s{};
  s[0] = n;
  return s;
}

// `generation` ties a packet to the path it was sent on. The default 0 matches the fixture's path,
// and another value makes the packet count as sent on a different one.
SentPacketRecord record(std::uint16_t size, bool ack_eliciting, std::uint64_t generation = 0) {
  return SentPacketRecord{t0, size, ack_eliciting, std::nullopt, generation, {}};
}

// GoogleTest builds a new fixture for each test, so the path's in-flight counters start afresh.
// Inside one test, every space that records on `path` adds to the same counters.
struct SpaceTest : ::testing::Test {
  TransportConfig settings = TransportConfig::defaults();
  PathState path = PathState::make(SocketAddress::v4({127, 0, 0, 1}, 443), false, std::nullopt, 0, t0, settings);
  PacketSpace space{t0};
};

TEST(PacketNumberSkipper, FirstNumberSkippedThenOnePerDoubling) {
  {
    ChaChaRng rng(seed(1));
    PacketNumberSkipper skipper(rng);
    PacketSpace data(t0);
    // Forces the very first number to be the skipped one. The allocation below must then step over
    // 0, hand out 1 and draw the next skip from [64, 128).
    skipper.next_skipped = 0;
    EXPECT_EQ(skipper.allocate(rng, data), 1u);
    EXPECT_EQ(skipper.prev_skipped, 0u);
    EXPECT_GE(skipper.next_skipped, 64u);
    EXPECT_LT(skipper.next_skipped, 128u);
    EXPECT_EQ(data.next_packet_number, 2u);
    // The skipped number counts as well: one packet was handed out, yet both counters stand at 2.
    EXPECT_EQ(data.sent_with_keys, 2u);
  }
  for (std::uint8_t s = 0; s < 8; ++s) {
    ChaChaRng rng(seed(s));
    PacketNumberSkipper skipper(rng);
    EXPECT_LT(skipper.next_skipped, 64u);
    PacketSpace data(t0);
    std::set<std::uint64_t> used;
    std::uint64_t last = 0;
    // 5000 allocations run past 4096, so every range from [0, 64) to [2048, 4096) is passed
    // completely and must show its gap. The range from 4096 on is entered but not finished.
    for (int i = 0; i < 5000; ++i) {
      last = skipper.allocate(rng, data);
      used.insert(last);
    }
    EXPECT_EQ(data.sent_with_keys, data.next_packet_number);
    // Exactly one number missing in [0, 64) and in each [2^k, 2^(k+1)) below the last.
    std::vector<std::uint64_t> missing;
    // The walk stops at the last number handed out, because a skip still lying ahead has not
    // happened yet and must not count as missing.
    for (std::uint64_t n = 0; n < last; ++n) {
      if (!used.contains(n)) missing.push_back(n);
    }
    ASSERT_FALSE(missing.empty());
    EXPECT_LT(missing[0], 64u) << int(s);
    for (std::size_t k = 1; k < missing.size(); ++k) {
      // `missing[0]` is the gap in [0, 64), so index k belongs to the range starting at 2^(5+k): k
      // = 1 gives [64, 128), k = 2 gives [128, 256).
      EXPECT_GE(missing[k], std::uint64_t{1} << (5 + k)) << int(s);
      EXPECT_LT(missing[k], std::uint64_t{1} << (6 + k)) << int(s);
    }
    EXPECT_EQ(skipper.prev_skipped, missing.back());
  }
}

TEST_F(SpaceTest, AtMost1001AcknowledgementOnlyPacketsAfterTheLastAckEliciting) {
  space.record_sent(path, 0, record(1200, true));
  EXPECT_EQ(path.first_packet, 0u);
  // Size 0 keeps these packets out of the bytes in flight, which is why the total further down is
  // still the 1200 of packet 0.
  for (std::uint64_t pn = 1; pn <= 1001; ++pn) space.record_sent(path, pn, record(0, false));
  EXPECT_EQ(space.sent_packets.size(), 1002u);
  EXPECT_EQ(space.non_ack_eliciting_tail, 1001u);
  // One packet over the limit of 1001: the oldest of the tail, number 1, is dropped to make room.
  // Packet 0 is ack-eliciting and stays, so the size remains 1 + 1001.
  space.record_sent(path, 1002, record(0, false));
  EXPECT_EQ(space.sent_packets.size(), 1002u);
  EXPECT_FALSE(space.sent_packets.find(1));
  EXPECT_TRUE(space.sent_packets.find(2));
  EXPECT_EQ(space.non_ack_eliciting_tail, 1001u);
  EXPECT_EQ(path.in_flight_bytes, 1200u);
  EXPECT_EQ(path.in_flight_ack_eliciting, 1u);

  // A forgotten padded packet leaves the flight of its own path only.
  PacketSpace padded(t0);
  padded.record_sent(path, 0, record(1200, true));
  // Only packet 1 carries generation 5. It is the oldest of the tail and therefore the first to be
  // forgotten.
  for (std::uint64_t pn = 1; pn <= 1001; ++pn) padded.record_sent(path, pn, record(1200, false, pn == 1 ? 5 : 0));
  // A snapshot is needed because the path already carries bytes from `space` and from the packets
  // just recorded.
  const std::uint64_t before = path.in_flight_bytes;
  padded.record_sent(path, 1002, record(1200, false));  // forgets 1, sent on generation 5
  EXPECT_EQ(path.in_flight_bytes, before + 1200);
  // The 1200 bytes added and the 1200 of the forgotten packet 2 cancel out, whereas the step
  // before only added.
  padded.record_sent(path, 1003, record(1200, false));  // forgets 2, on this path
  EXPECT_EQ(path.in_flight_bytes, before + 1200);

  // An ack-eliciting packet restarts the tail; taking a tail packet shortens it.
  space.record_sent(path, 1003, record(100, true));
  EXPECT_EQ(space.non_ack_eliciting_tail, 0u);
  space.record_sent(path, 1004, record(0, false));
  EXPECT_EQ(space.non_ack_eliciting_tail, 1u);
  EXPECT_TRUE(space.take(1004));
  EXPECT_EQ(space.non_ack_eliciting_tail, 0u);
  // Packet 500 belonged to the tail that ended when 1003 was recorded, so the count must not go
  // down for it.
  EXPECT_TRUE(space.take(500));  // below the last ack-eliciting one: no change
  EXPECT_EQ(space.non_ack_eliciting_tail, 0u);
  EXPECT_FALSE(space.take(500));
}

TEST_F(SpaceTest, RecordingAgainUnderANumberReplacesTheRecord) {
  space.record_sent(path, 4, record(100, true));
  space.record_sent(path, 4, record(200, true));
  ASSERT_EQ(space.sent_packets.size(), 1u);
  EXPECT_EQ(space.sent_packets.find(4)->size, 200u);
}

// The container against an ordered map, through random recording (mostly increasing numbers,
// sometimes lower ones), taking and range walks.
TEST(SentPackets, BehavesAsAnOrderedMap) {
  // The fixed seed makes a failure repeatable, and the printed step tells where the two containers
  // parted.
  std::mt19937_64 random(7);  // test data only
  SentPackets sent;
  std::map<std::uint64_t, std::uint16_t> reference;
  std::uint64_t next = 0;
  for (int step = 0; step < 20000; ++step) {
    const auto op = random() % 10;
    if (op < 5) {
      // About one insertion in twenty goes to a lower number, which may still be present (its
      // record is replaced) or already taken (it comes back in the middle of the order).
      const std::uint64_t pn = (random() % 20 == 0 && next > 0) ? random() % next : next++;
      const auto size = static_cast<std::uint16_t>(random() % 1500);
      sent.insert(pn, record(size, true));
      reference[pn] = size;
    } else if (op < 9 && next > 0) {
      // Picks among the newest 64 numbers: with `next` at 100, one of 36 to 99. The minimum keeps
      // the subtraction from going below zero while fewer exist. Numbers already taken come up
      // too, and both containers must then report nothing.
      const std::uint64_t pn = next - 1 - random() % std::min<std::uint64_t>(next, 64);
      auto taken = sent.take(pn);
      auto it = reference.find(pn);
      ASSERT_EQ(taken.has_value(), it != reference.end()) << step;
      if (taken) {
        EXPECT_EQ(taken->size, it->second);
        reference.erase(it);
      }
    } else {
      // The start may fall into a gap left by a taken number, and both walks must then begin at
      // the next number present.
      const std::uint64_t from = next == 0 ? 0 : random() % next;
      auto a = sent.lower_bound(from);
      auto b = reference.lower_bound(from);
      for (int i = 0; i < 5 && b != reference.end(); ++i, ++a, ++b) {
        ASSERT_NE(a, sent.end());
        EXPECT_EQ(a->packet_number, b->first);
        EXPECT_EQ(a->record.size, b->second);
      }
    }
    ASSERT_EQ(sent.size(), reference.size()) << step;
  }
  std::vector<std::uint64_t> walked;
  for (auto it = sent.begin(); it != sent.end(); ++it) walked.push_back(it->packet_number);
  std::vector<std::uint64_t> expected;
  for (const auto& [pn, size] : reference) expected.push_back(pn);
  EXPECT_EQ(walked, expected);
  // Taking while walking.
  for (auto it = sent.begin(); it != sent.end();) {
    const std::uint64_t pn = it->packet_number;
    // Steps on before the removal, so the iterator never stands on the entry being taken. It must
    // stay valid while its predecessor goes.
    ++it;
    ASSERT_TRUE(sent.take(pn));
  }
  EXPECT_TRUE(sent.empty());
}

TEST_F(SpaceTest, LossProbes) {
  streams::StreamTable table(Side::Client, 100, 100, 1 << 20, 1 << 20, 1 << 16);
  // Lets the client open one bidirectional stream, whose receive half can still use credit.
  table.peer_limit[streams::dir_index(Dir::Bi)] = 1;
  const StreamId wanting = table.open(Dir::Bi, false).value();
  ASSERT_TRUE(table.recv_half(wanting));
  const StreamId gone{1000};  // never opened: wants no credit

  // No probes owed: nothing happens.
  space.maybe_queue_probe(true, table);
  EXPECT_FALSE(space.immediate_ack_pending || space.ping_pending);

  space.loss_probes = 1;
  auto with_frames = [](std::initializer_list<StreamId> credit, bool max_data) {
    SentPacketRecord r = record(100, true);
    r.frames.retransmittable_frames.emplace();
    for (StreamId id : credit) r.frames.retransmittable_frames->max_stream_data.insert(id);
    r.frames.retransmittable_frames->max_data = max_data;
    return r;
  };
  space.record_sent(path, 1, record(100, true));
  space.record_sent(path, 2, with_frames({gone}, false));  // only credit nobody wants: skipped
  space.record_sent(path, 3, with_frames({gone, wanting}, false));
  space.record_sent(path, 4, with_frames({}, true));
  // The search goes from the oldest packet up: 1 has no frames to repeat, 2 only useless credit, 3
  // is the first with something to send, and 4 is not reached.
  space.maybe_queue_probe(false, table);
  EXPECT_TRUE(std::ranges::equal(space.pending.max_stream_data.ids(), std::vector<StreamId>{wanting}));
  // The frames were moved out of the record, but packet 3 itself stays among the sent packets.
  EXPECT_FALSE(space.sent_packets.find(3)->frames.retransmittable_frames);
  EXPECT_TRUE(space.sent_packets.find(4)->frames.retransmittable_frames);
  EXPECT_FALSE(space.ping_pending);

  // Something pending already: the probe carries it, nothing else moves.
  space.maybe_queue_probe(false, table);
  EXPECT_TRUE(space.sent_packets.find(4)->frames.retransmittable_frames);

  // Nothing retransmittable in flight: a PING, unless an IMMEDIATE_ACK is asked for.
  PacketSpace bare(t0);
  bare.loss_probes = 2;
  bare.record_sent(path, 1, record(100, true));
  bare.maybe_queue_probe(true, table);
  EXPECT_TRUE(bare.immediate_ack_pending);
  EXPECT_FALSE(bare.ping_pending);
  // Cleared by hand, so that the second call has to choose again, this time without an
  // IMMEDIATE_ACK on offer.
  bare.immediate_ack_pending = false;
  bare.maybe_queue_probe(false, table);
  EXPECT_TRUE(bare.ping_pending);
}

TEST(ControlFrameQueue, MergePutsOlderCryptoFirstAndJoinsTheRest) {
  auto crypto = [](std::uint64_t offset) { return frame::Crypto{offset, Bytes::copy_of("x")}; };
  ControlFrameQueue target;
  target.crypto.push_back(crypto(300));
  target.retire_cids = {1};
  target.max_stream_data.insert(StreamId{4});
  ControlFrameQueue other;
  other.crypto = {crypto(0), crypto(100)};
  other.retire_cids = {2, 3};
  // Stream 4 is owed in both queues and must appear once after the merge.
  other.max_stream_data.insert(StreamId{4});
  other.max_stream_data.insert(StreamId{8});
  other.handshake_done = true;
  other.max_streams_for(Dir::Uni) = true;
  other.new_tokens.push_back(SocketAddress::v4({10, 0, 0, 1}, 1));
  EXPECT_FALSE(other.is_empty());

  target.merge(std::move(other));
  std::vector<std::uint64_t> offsets;
  for (const auto& c : target.crypto) offsets.push_back(c.offset);
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 100, 300}));
  EXPECT_EQ(target.retire_cids, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_TRUE(std::ranges::equal(target.max_stream_data.ids(), std::vector<StreamId>{StreamId{4}, StreamId{8}}));
  EXPECT_TRUE(target.handshake_done && target.max_streams_for(Dir::Uni));
  // Flags set in neither queue must stay unset, and the one for unidirectional streams must not
  // spill over to bidirectional ones.
  EXPECT_FALSE(target.max_data || target.ack_frequency || target.max_streams_for(Dir::Bi));
  EXPECT_EQ(target.new_tokens.size(), 1u);
  EXPECT_TRUE(other.is_empty());  // NOLINT(bugprone-use-after-move): consumed
}

}  // namespace connection_spaces_test
