#include <chrono>

#include <gtest/gtest.h>

#include "quic/core/connection/connection.h"
#include "quic/core/frame.h"
#include "quic/core/varint.h"
#include "quic/core/connection/tx_support.h"

namespace connection_ack_processing_test {

using namespace quic::core;
using namespace std::chrono_literals;
using quic_test::Quiet;
using quic_test::Script;

const Instant kStart{};

// An ACK frame of the ranges [lo, hi], given largest first, as the decoder hands it over.
frame::Ack ack_of(std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges, std::uint64_t delay = 0,
                  std::optional<EcnCounts> ecn = std::nullopt) {
  std::vector<std::uint8_t> raw;
  varint::encode(ranges[0].second - ranges[0].first, raw);
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    varint::encode(ranges[i - 1].first - ranges[i].second - 2, raw);  // gap
    varint::encode(ranges[i].second - ranges[i].first, raw);
  }
  return frame::Ack{ranges[0].second, delay, Bytes::copy_of(raw), ecn};
}

struct Fixture {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  Quiet c{kStart, quic_test::scripted(script)};
  Connection& conn = *c.connection;

  // Records packets `numbers` of `space` as sent at `at`, each 1,000 bytes and ack-eliciting.
  void sent(SpaceId space, std::vector<std::uint64_t> numbers, Instant at = kStart) {
    PacketSpace& s = conn.space(space);
    for (std::uint64_t pn : numbers) {
      s.record_sent(conn.path, pn, SentPacketRecord{at, 1000, true, std::nullopt, conn.path.generation, {}});
      s.next_packet_number = std::max(s.next_packet_number, pn + 1);
    }
  }
};

TEST(AckProcessing, UnsentPacketsAcknowledgedAreAProtocolViolation) {
  // The Data space left out packet number 5.
  struct Case {
    SpaceId space;
    std::uint64_t lo, hi;
    bool refused;
  };
  for (const Case k : {Case{SpaceId::Data, 9, 10, true}, Case{SpaceId::Data, 8, 9, false},
                       Case{SpaceId::Data, 5, 7, true}, Case{SpaceId::Data, 2, 5, true},
                       Case{SpaceId::Data, 6, 9, false}, Case{SpaceId::Data, 0, 4, false},
                       Case{SpaceId::Handshake, 2, 6, false}, Case{SpaceId::Handshake, 0, 10, true}}) {
    Fixture f;
    f.conn.packet_number_filter.prev_skipped = 5;
    f.sent(k.space, {0, 1, 2, 3, 4, 6, 7, 8, 9});
    if (k.space == SpaceId::Handshake) f.sent(SpaceId::Handshake, {5});
    const std::size_t before = f.conn.space(k.space).sent_packets.size();
    auto r = f.conn.on_ack_received(kStart + 10ms, k.space, ack_of({{k.lo, k.hi}}));
    EXPECT_EQ(!r.has_value(), k.refused) << k.lo << ".." << k.hi;
    if (!r) {
      EXPECT_EQ(r.error(), TransportError::PROTOCOL_VIOLATION("unsent packet acked"));
      EXPECT_EQ(f.conn.space(k.space).sent_packets.size(), before);  // nothing settled
      EXPECT_FALSE(f.conn.space(k.space).largest_acked_packet);
    }
  }
}

TEST(AckProcessing, HugeRangesCostWhatThePacketsInThemCost) {
  // In the Handshake space, numbers far above 2^40 handed out: an ACK of [0, 2^40] settles the
  // same packets as one of [0, 10], without walking the numbers of the range.
  constexpr std::uint64_t kFar = std::uint64_t{1} << 40;
  for (const std::uint64_t hi : {std::uint64_t{10}, kFar}) {
    Fixture f;
    f.sent(SpaceId::Handshake, {0, 1, 2, 3, 7});
    f.conn.space(SpaceId::Handshake).next_packet_number = kFar + 1000;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(f.conn.on_ack_received(kStart + 50ms, SpaceId::Handshake, ack_of({{0, hi}})));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // a walk over 2^40 numbers never ends
    EXPECT_TRUE(f.conn.space(SpaceId::Handshake).sent_packets.empty());
    EXPECT_EQ(f.script->acks, 5u);
    EXPECT_EQ(f.conn.path.in_flight_bytes, 0u);
    EXPECT_EQ(f.conn.space(SpaceId::Handshake).largest_acked_packet, hi);
  }
}

TEST(AckProcessing, RttSampleUsesTheAckDelayOnlyInTheDataSpaceCappedAndSaturated) {
  Fixture f;
  f.conn.peer_params.ack_delay_exponent = VarInt::from_u32(20);
  f.sent(SpaceId::Data, {0});
  ASSERT_TRUE(f.conn.on_ack_received(kStart + 100ms, SpaceId::Data, ack_of({{0, 0}})));
  EXPECT_EQ(f.conn.path.rtt.smoothed(), Duration(100ms));
  // A delay field whose shift overflows counts as the largest delay: the peer's maximum, 25 ms.
  f.sent(SpaceId::Data, {1}, kStart + 100ms);
  ASSERT_TRUE(f.conn.on_ack_received(kStart + 300ms, SpaceId::Data,
                                     ack_of({{1, 1}}, (std::uint64_t{1} << 62) - 1)));
  EXPECT_EQ(f.conn.path.rtt.smoothed(), Duration(109375us));  // 7/8 x 100 + 1/8 x (200 - 25)

  // In the Handshake space the delay is ignored however large.
  Fixture h;
  h.sent(SpaceId::Handshake, {0});
  ASSERT_TRUE(h.conn.on_ack_received(kStart + 100ms, SpaceId::Handshake, ack_of({{0, 0}})));
  h.sent(SpaceId::Handshake, {1}, kStart + 100ms);
  ASSERT_TRUE(h.conn.on_ack_received(kStart + 300ms, SpaceId::Handshake, ack_of({{1, 1}}, 1000)));
  EXPECT_EQ(h.conn.path.rtt.smoothed(), Duration(112500us));  // 7/8 x 100 + 1/8 x 200
}

TEST(AckProcessing, EcnValidation) {
  struct Case {
    const char* name;
    EcnCounts counts;
    bool stays_on;
    std::uint64_t ce_signals;
    const char* failure;
  };
  // Four packets newly acknowledged each time; the feedback starts at zero.
  const Case cases[] = {
      {"valid", {4, 0, 0}, true, 0, nullptr},
      {"valid with CE", {3, 0, 1}, true, 1, nullptr},
      {"more counted than acknowledged", {9, 0, 0}, true, 0, nullptr},
      {"bleaching", {0, 0, 0}, false, 0, "ECN bleaching"},
      {"too few", {2, 0, 1}, false, 0, "ECN bleaching"},
      {"ECT(1) increase", {3, 1, 0}, false, 0, "ECN corruption"},
  };
  for (const Case& k : cases) {
    Fixture f;
    f.sent(SpaceId::Data, {0, 1, 2, 3});
    quic_test::LogCapture log("debug");
    ASSERT_TRUE(f.conn.on_ack_received(kStart + 10ms, SpaceId::Data, ack_of({{0, 3}}, 0, k.counts)));
    EXPECT_EQ(f.conn.path.sending_ecn, k.stays_on) << k.name;
    EXPECT_EQ(f.script->ecn_events, k.ce_signals) << k.name;
    EXPECT_EQ(f.conn.counters.path.congestion_events, k.ce_signals) << k.name;
    if (k.failure) {
      EXPECT_TRUE(log.contains(std::string("halting ECN due to verification failure: ") + k.failure)) << k.name;
      EXPECT_EQ(f.conn.space(SpaceId::Data).ecn_feedback, EcnCounts{}) << k.name;
    } else {
      EXPECT_EQ(f.conn.space(SpaceId::Data).ecn_feedback, k.counts) << k.name;
    }
  }
}

TEST(AckProcessing, EcnCountsRegressAndMissingCountsTurnEcnOff) {
  Fixture f;
  f.sent(SpaceId::Data, {0, 1, 2, 3, 4});
  ASSERT_TRUE(f.conn.on_ack_received(kStart + 10ms, SpaceId::Data, ack_of({{0, 1}}, 0, EcnCounts{2, 0, 1})));
  EXPECT_EQ(f.script->ecn_events, 1u);
  // No new largest: neither the state nor the feedback move.
  ASSERT_TRUE(f.conn.on_ack_received(kStart + 11ms, SpaceId::Data, ack_of({{0, 1}}, 0, EcnCounts{0, 0, 0})));
  EXPECT_TRUE(f.conn.path.sending_ecn);
  EXPECT_EQ(f.conn.space(SpaceId::Data).ecn_feedback, (EcnCounts{2, 0, 1}));
  // The same CE count again with a new largest is no second signal.
  ASSERT_TRUE(f.conn.on_ack_received(kStart + 12ms, SpaceId::Data, ack_of({{2, 2}}, 0, EcnCounts{3, 0, 1})));
  EXPECT_EQ(f.script->ecn_events, 1u);
  {
    quic_test::LogCapture log("debug");
    ASSERT_TRUE(f.conn.on_ack_received(kStart + 13ms, SpaceId::Data, ack_of({{3, 3}}, 0, EcnCounts{4, 0, 0})));
    EXPECT_TRUE(log.contains("halting ECN due to verification failure: peer CE count regression"));
    EXPECT_FALSE(f.conn.path.sending_ecn);
  }
  Fixture g;
  g.sent(SpaceId::Data, {0});
  quic_test::LogCapture log("debug");
  ASSERT_TRUE(g.conn.on_ack_received(kStart + 10ms, SpaceId::Data, ack_of({{0, 0}})));
  EXPECT_TRUE(log.contains("ECN not acknowledged by peer"));
  EXPECT_FALSE(g.conn.path.sending_ecn);
}

TEST(AckProcessing, TwoSpuriousLossesAcknowledgedLaterUndoTheResponseOnce) {
  Fixture f;
  f.sent(SpaceId::Data, {5, 6});
  // Packets 3 and 4 were declared lost (they left the sent map) in one epoch.
  f.conn.lost_packets.record_loss(SpaceId::Data, 3, kStart, kStart + 5ms);
  f.conn.lost_packets.record_loss(SpaceId::Data, 4, kStart, kStart + 5ms);
  quic_test::LogCapture log("debug");
  ASSERT_TRUE(f.conn.on_ack_received(kStart + 10ms, SpaceId::Data, ack_of({{5, 6}, {3, 3}})));
  EXPECT_EQ(f.script->undos, 0u);  // one of the two is still unaccounted for
  ASSERT_TRUE(f.conn.on_ack_received(kStart + 11ms, SpaceId::Data, ack_of({{4, 6}})));
  EXPECT_EQ(f.script->undos, 1u);
  EXPECT_EQ(log.count("Previously lost packet acknowledged"), 2u);
  // Acknowledging them once more changes nothing.
  ASSERT_TRUE(f.conn.on_ack_received(kStart + 12ms, SpaceId::Data, ack_of({{0, 6}})));
  EXPECT_EQ(f.script->undos, 1u);
}

TEST(AckProcessing, AcknowledgedAckOnlyPacketsStopOurAcknowledgementsOfThem) {
  Fixture f;
  PacketSpace& data = f.conn.space(SpaceId::Data);
  data.pending_acks.ranges.insert(0, 20);
  PacketContents contents;
  contents.acked_up_to = 9;
  data.record_sent(f.conn.path, 0, SentPacketRecord{kStart, 0, false, std::nullopt, f.conn.path.generation,
                                                    std::move(contents)});
  data.next_packet_number = 1;
  ASSERT_TRUE(f.conn.on_ack_received(kStart + 10ms, SpaceId::Data, ack_of({{0, 0}})));
  ASSERT_EQ(data.pending_acks.ranges.len(), 1u);
  EXPECT_EQ(data.pending_acks.ranges[0], (Range{10, 20}));
  EXPECT_FALSE(f.conn.path.rtt.smoothed());  // only non-ack-eliciting packets: no RTT sample
}

TEST(AckProcessing, HandshakeAcknowledgementResetsTheProbeBackoff) {
  Fixture f;
  f.conn.space(SpaceId::Data).keys.reset();  // before 1-RTT: the Handshake ACK is what proves validation
  f.conn.pto_count = 3;
  f.sent(SpaceId::Handshake, {0, 1});
  ASSERT_TRUE(f.conn.on_ack_received(kStart + 10ms, SpaceId::Handshake, ack_of({{1, 1}})));
  EXPECT_EQ(f.conn.pto_count, 0u);
}

TEST(AckProcessing, PacketsOfAnEarlierPathAreSettledButNotCounted) {
  Fixture f;
  f.sent(SpaceId::Data, {0, 1});
  f.conn.path.generation += 1;  // the path changed after they were sent
  ASSERT_TRUE(f.conn.on_ack_received(kStart + 10ms, SpaceId::Data, ack_of({{0, 1}})));
  EXPECT_TRUE(f.conn.space(SpaceId::Data).sent_packets.empty());
  EXPECT_EQ(f.script->acks, 0u);
  EXPECT_FALSE(f.conn.path.rtt.smoothed());  // no RTT sample from another path
}

}  // namespace connection_ack_processing_test

