// Loss detection: the packet and time thresholds, what the controller hears and in which order,
// persistent congestion, lost MTU probes, the counting gate, black holes, adaptive thresholds and
// the probe timeout. Packets are recorded straight into the spaces of an established client.
#include "quic/core/connection/loss_detection.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quic/core/connection/fixture.h"

namespace connection_loss_detection_test {

using namespace quic::core;
using quic_test::Established;
using quic_test::LogCapture;
using quic_test::RecordingController;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using Strings = std::vector<std::string>;

// Every send time and deadline below is an offset from this default-constructed instant.
const Instant t0{};
constexpr Duration kRtt = milliseconds(100);      // smoothed 100 ms, variation 50 ms
constexpr Duration kLossDelay = microseconds(112500);  // 9/8 of it

// An established client whose controller records its calls, with one RTT sample of 100 ms.
struct Fixture {
  // The settings handed to the client are built from `calls`, which receives the controller's
  // recorder in the same step.
  explicit Fixture(TransportConfig settings = TransportConfig::defaults())
      : c(t0, quic_test::recording_settings(calls, std::move(settings))), conn(*c.connection) {
    // As the first sample it sets the smoothed RTT to 100 ms and the variation to half of that, so
    // the probe timeout's base is 100 + 4 x 50 = 300 ms.
    conn.path.rtt.update(Duration{0}, kRtt);
  }
  // Only the bookkeeping of a send takes place, so a test picks number, time and size freely.
  // Calls for one space must use ascending numbers, since the next packet number is set from the
  // latest call; gaps are fine.
  void sent(SpaceId id, std::uint64_t pn, Instant at, std::uint16_t size = 1200, bool eliciting = true) {
    PacketSpace& s = conn.space(id);
    s.record_sent(conn.path, pn, SentPacketRecord{at, size, eliciting, std::nullopt, conn.path.generation, {}});
    s.next_packet_number = pn + 1;
    // Probe timeouts are counted from this time, so a packet that elicits no acknowledgement must
    // leave it alone.
    if (eliciting) s.time_of_last_ack_eliciting_packet = at;
  }
  // The peer acknowledged `pn`: it leaves the map and becomes the largest acknowledged.
  void acked(SpaceId id, std::uint64_t pn) {
    // Taking the record does not lower the bytes in flight, hence the separate removal below. No
    // RTT sample is taken and no loss is looked for: a test calls detect_lost_packets itself
    // afterwards.
    auto record = conn.space(id).take(pn);
    // A fatal assertion leaves only this helper; the calling test carries on.
    ASSERT_TRUE(record);
    conn.path.remove_in_flight(record->size, record->ack_eliciting);
    // Set without comparing to the old value, so a test that acknowledges several packets must do
    // the highest last.
    conn.space(id).largest_acked_packet = pn;
  }

  // Declared before `c`, whose initializer uses it, and `conn` comes last because it refers into
  // `c`. Members are initialized in this order.
  std::shared_ptr<RecordingController::Calls> calls;
  Established c;
  Connection& conn;
};

// With 10 acknowledged, packet 7 is 10 - 7 = 3 below and lost at once even at age zero, while 8 is
// only 2 below and depends on its age. The time threshold is inclusive: an age of exactly 112.5 ms
// is a loss.
TEST(LossDetection, EitherThresholdDeclaresALoss) {
  struct Case {
    const char* name;
    std::uint64_t pn;  // the largest acknowledged is 10
    Duration age;
    bool lost;
  };
  const Case cases[] = {
      {"three numbers below", 7, Duration{0}, true},
      {"two numbers below", 8, Duration{0}, false},
      {"two below, just younger than the delay", 8, kLossDelay - Duration{1}, false},
      {"two below, exactly the delay old", 8, kLossDelay, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Fixture f;
    // One second in, so that `now - k.age` stays after t0.
    const Instant now = t0 + std::chrono::seconds(1);
    f.sent(SpaceId::Data, k.pn, now - k.age);
    f.sent(SpaceId::Data, 10, now);
    f.acked(SpaceId::Data, 10);
    f.conn.detect_lost_packets(now, SpaceId::Data, true);
    EXPECT_EQ(f.conn.space(SpaceId::Data).sent_packets.empty(), k.lost);
    if (k.lost) {
      EXPECT_EQ(f.calls->recovery, (Strings{"lost " + std::to_string(k.pn),
                                            "congestion pn=" + std::to_string(k.pn) + " bytes=1200 persistent=0 ecn=0"}));
      EXPECT_FALSE(f.conn.space(SpaceId::Data).loss_time);
    } else {
      EXPECT_TRUE(f.calls->recovery.empty());
      // The survivor's deadline is its own send time plus the delay. In the case one tick younger
      // than the delay, that is one tick after `now`.
      EXPECT_EQ(f.conn.space(SpaceId::Data).loss_time, now - k.age + kLossDelay);
    }
  }
}

// Packet 5 is acknowledged, so 0, 1 and 2 are at least three below it and lost, while 3 and 4
// stay.
TEST(LossDetection, EachLossReachesTheControllerThenOneSignal) {
  Fixture f;
  LogCapture log("quic::core::connection=trace,quic::core::connection::loss_evidence=debug");
  for (std::uint64_t pn = 0; pn < 6; ++pn) f.sent(SpaceId::Data, pn, t0);
  f.acked(SpaceId::Data, 5);
  // Read after the acknowledgement, so that the difference checked below comes from the losses
  // alone.
  const std::uint64_t in_flight = f.conn.path.in_flight_bytes;
  f.conn.detect_lost_packets(t0 + milliseconds(1), SpaceId::Data, true);

  // The single signal follows the per-packet calls and carries the largest lost number and the sum
  // of the sizes, 3 x 1200.
  EXPECT_EQ(f.calls->recovery,
            (Strings{"lost 0", "lost 1", "lost 2", "congestion pn=2 bytes=3600 persistent=0 ecn=0"}));
  const auto stats = f.conn.stats();
  EXPECT_EQ(stats.path.lost_packets, 3u);
  EXPECT_EQ(stats.path.lost_bytes, 3600u);
  EXPECT_EQ(stats.path.congestion_events, 1u);
  EXPECT_EQ(f.conn.path.in_flight_bytes, in_flight - 3600);
  EXPECT_EQ(f.conn.space(SpaceId::Data).sent_packets.size(), 2u);  // 3 and 4 wait for the time threshold
  EXPECT_EQ(f.conn.space(SpaceId::Data).loss_time, t0 + kLossDelay);
  EXPECT_TRUE(log.contains("packets lost: [0, 1, 2], bytes lost: 3600"));
  EXPECT_EQ(log.count("packet_declared_lost"), 3u);
  // Cubic-like answers (not undoable): each loss restarts the epoch with incomplete evidence.
  EXPECT_TRUE(f.conn.lost_packets.empty());
  EXPECT_TRUE(f.conn.lost_packets.evidence_incomplete());
}

TEST(LossDetection, UndoableLossesAreRecordedAsEvidence) {
  Fixture f;
  // The controller now answers that its reaction to a loss can be undone, which is what makes the
  // ledger keep the lost packets instead of restarting.
  f.calls->losses_undoable = true;
  for (std::uint64_t pn = 0; pn < 5; ++pn) f.sent(SpaceId::Data, pn, t0);
  f.sent(SpaceId::Data, 5, t0, 0, false);  // size 0: touches the ledger in neither way
  // Numbered 8 so that packet 5 is three below it and is lost too; its absence from the ledger
  // then comes from its size.
  f.sent(SpaceId::Data, 8, t0);
  f.acked(SpaceId::Data, 8);
  f.conn.detect_lost_packets(t0 + milliseconds(1), SpaceId::Data, true);
  EXPECT_EQ(f.conn.lost_packets.size(), 5u);
  EXPECT_FALSE(f.conn.lost_packets.contains(SpaceId::Data, 5));
  EXPECT_FALSE(f.conn.lost_packets.evidence_incomplete());
}

// Packets 0 and 1 are lost by number, 4 and 3 below the acknowledged 4. The controller still hears
// of each and the statistics count their 2 x 40 bytes, but no congestion signal follows.
TEST(LossDetection, OnlyNonAckElicitingLossesGiveNoCongestionEvent) {
  Fixture f;
  f.sent(SpaceId::Data, 0, t0, 40, false);
  f.sent(SpaceId::Data, 1, t0, 40, false);
  f.sent(SpaceId::Data, 4, t0);
  f.acked(SpaceId::Data, 4);
  f.conn.detect_lost_packets(t0 + milliseconds(1), SpaceId::Data, true);
  EXPECT_EQ(f.calls->recovery, (Strings{"lost 0", "lost 1"}));
  EXPECT_EQ(f.conn.stats().path.lost_bytes, 80u);
  EXPECT_EQ(f.conn.stats().path.congestion_events, 0u);
}

// The lost packets must form an unbroken run, sent after the first RTT sample, that spans more
// than three probe timeouts, and the loss must be found through an acknowledgement. Each case but
// the first two breaks one of these conditions.
TEST(LossDetection, PersistentCongestion) {
  // PTO(Data) = 100 + 4 x 50 + 25 ms = 325 ms; three of them: 975 ms.
  constexpr Duration kSpan = milliseconds(976);
  struct Case {
    const char* name;
    // Packets up to and including the mark do not count. Positions compare by space first, so
    // Initial 100 lies before Data 1. With the mark at Data 1 only 2 and 3 remain, 488 ms apart,
    // which is too short.
    std::optional<std::pair<SpaceId, std::uint64_t>> mark;
    bool due_to_ack;
    bool acked_between;  // packet 2 acknowledged, so 1 and 3 are not consecutive
    Duration span;       // between the first and the last lost packet
    bool persistent;
  };
  const Case cases[] = {
      {"mark before the first", std::pair{SpaceId::Data, 0}, true, false, kSpan, true},
      {"mark in an earlier space", std::pair{SpaceId::Initial, 100}, true, false, kSpan, true},
      {"mark at the first", std::pair{SpaceId::Data, 1}, true, false, kSpan, false},
      {"no mark", std::nullopt, true, false, kSpan, false},
      {"from the timer", std::pair{SpaceId::Data, 0}, false, false, kSpan, false},
      {"acknowledged between", std::pair{SpaceId::Data, 0}, true, true, kSpan, false},
      {"exactly the period", std::pair{SpaceId::Data, 0}, true, false, milliseconds(975), false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Fixture f;
    f.conn.post_rtt_sample_mark = k.mark;
    f.sent(SpaceId::Data, 1, t0);
    f.sent(SpaceId::Data, 2, t0 + k.span / 2);
    f.sent(SpaceId::Data, 3, t0 + k.span);
    // Four above packet 3, so its acknowledgement makes 1 to 3 lost by number, although 3 is only
    // 1 ms old when detection runs.
    f.sent(SpaceId::Data, 7, t0 + k.span);
    if (k.acked_between) f.acked(SpaceId::Data, 2);
    f.acked(SpaceId::Data, 7);
    f.conn.detect_lost_packets(t0 + k.span + milliseconds(1), SpaceId::Data, k.due_to_ack);
    ASSERT_FALSE(f.calls->recovery.empty());
    const std::string bytes = k.acked_between ? "2400" : "3600";
    // The congestion signal is the last call, whatever number of lost packets precedes it.
    EXPECT_EQ(f.calls->recovery.back(),
              "congestion pn=3 bytes=" + bytes + " persistent=" + (k.persistent ? "1" : "0") + " ecn=0");
  }
}

TEST(LossDetection, ALostMtuProbeOnlyLeavesTheFlight) {
  Fixture f;
  LogCapture log("quic::core::connection::loss_evidence=debug");
  // Registers packet number 1 as the outstanding probe. Loss detection recognizes the probe by
  // that number, so the packet recorded below must carry the same one.
  ASSERT_TRUE(f.conn.path.mtud.poll_probe(t0, 1));
  ASSERT_EQ(f.conn.path.mtud.in_flight_probe(), 1u);
  f.sent(SpaceId::Data, 1, t0, 1400);
  f.sent(SpaceId::Data, 4, t0);
  f.acked(SpaceId::Data, 4);
  f.conn.detect_lost_packets(t0 + milliseconds(1), SpaceId::Data, true);

  // The controller is told to drop the bytes, not that they were lost: a probe that is too large
  // for the path says nothing about congestion.
  EXPECT_EQ(f.calls->recovery, (Strings{"removed 1"}));
  EXPECT_EQ(log.count("packet_declared_lost"), 0u);
  const auto stats = f.conn.stats();
  EXPECT_EQ(stats.path.lost_plpmtud_probes, 1u);
  EXPECT_EQ(stats.path.lost_packets, 0u);
  EXPECT_EQ(stats.path.congestion_events, 0u);
  EXPECT_EQ(f.conn.path.in_flight_bytes, 0u);
  // The loss frees the probe slot.
  EXPECT_FALSE(f.conn.path.mtud.in_flight_probe());
}

TEST(LossDetection, PacketsThatDoNotCountAreRequeuedButNotReported) {
  for (const bool old_generation : {true, false}) {
    SCOPED_TRACE(old_generation ? "sent on an earlier path generation" : "below first_counted_packet");
    Fixture f;
    LogCapture log("quic::core::connection::loss_evidence=debug");
    PacketSpace& data = f.conn.space(SpaceId::Data);
    // Recorded without the helper, which attaches no frames, because this packet needs contents
    // that can be queued again.
    data.record_sent(f.conn.path, 0,
                     SentPacketRecord{t0, 1200, true, std::nullopt, f.conn.path.generation,
                                      PacketContents{std::nullopt, ControlFrameQueue{}, {}, false, false}});
    // Stands for the frames to resend; after the loss the flag must turn up in the space's pending
    // data.
    data.sent_packets.find(0)->frames.retransmittable_frames->handshake_done = true;
    f.sent(SpaceId::Data, 4, t0);
    if (old_generation) {
      // Raised after both sends, so both records belong to the earlier generation. The helper
      // still takes packet 4's 1200 bytes off the current path, and the 1200 left at the end are
      // those of packet 0.
      ++f.conn.path.generation;  // a new path record, as a migration makes
    } else {
      data.first_counted_packet = 1;
    }
    f.acked(SpaceId::Data, 4);
    f.conn.detect_lost_packets(t0 + milliseconds(1), SpaceId::Data, true);
    EXPECT_TRUE(f.calls->recovery.empty());
    EXPECT_EQ(log.count("packet_declared_lost"), 0u);
    EXPECT_TRUE(data.pending.handshake_done);
    // The plain loss statistic includes the packet even though the controller and the evidence log
    // leave it out.
    EXPECT_EQ(f.conn.stats().path.lost_packets, 1u);
    EXPECT_EQ(f.conn.stats().path.congestion_events, 0u);
    // Bytes in flight leave the path the packet was sent on, which is gone in the first case.
    EXPECT_EQ(f.conn.path.in_flight_bytes, old_generation ? 1200u : 0u);
  }
}

// Acknowledged packets between the losses split them into separate bursts. Only losses in the Data
// space feed the black hole detector, so the same pattern in the Handshake space changes nothing.
TEST(LossDetection, FourBurstsOfLargeDataLossesAreABlackHole) {
  for (const SpaceId id : {SpaceId::Data, SpaceId::Handshake}) {
    SCOPED_TRACE(debug_string(id));
    Fixture f;
    // Lost 1,400-byte packets 0, 2, 4, 6 (four bursts), 1, 3 and 5 acknowledged.
    for (std::uint64_t pn = 0; pn < 7; ++pn) f.sent(id, pn, t0, pn % 2 == 0 ? 1400 : 1200);
    // Packet 6 also has to be three below the largest acknowledged for the fourth burst to count.
    f.sent(id, 10, t0);
    for (std::uint64_t pn : {1, 3, 5}) f.acked(id, pn);
    f.acked(id, 10);
    f.conn.detect_lost_packets(t0 + milliseconds(1), id, true);
    const bool data = id == SpaceId::Data;
    EXPECT_EQ(f.conn.stats().path.black_holes_detected, data ? 1u : 0u);
    // On detection the MTU falls back to 1200 bytes and the controller is told once.
    EXPECT_EQ(f.calls->mtu_updates, data ? std::vector<std::uint16_t>{1200} : std::vector<std::uint16_t>{});
  }
}

TEST(LossDetection, LossDelayRules) {
  {
    Fixture f;  // configured: 9/8 of the larger of latest and smoothed RTT
    EXPECT_EQ(loss_detection::rule_of(f.conn, SpaceId::Data).loss_delay, kLossDelay);
    // 9/8 of 500 microseconds is 562.5, less than the 1 ms floor, which here applies to the
    // finished delay.
    f.conn.path.rtt = RttEstimate(microseconds(500));
    const auto rule = loss_detection::rule_of(f.conn, SpaceId::Data);
    EXPECT_EQ(rule.rtt, microseconds(500));
    EXPECT_EQ(rule.loss_delay, milliseconds(1));  // the granularity floor
    EXPECT_EQ(rule.packet_threshold, 3u);
  }
  // From here on the rule comes from the space's own thresholds: the delay is r + r /
  // 2^time_fraction, so a fraction of 3 gives 9/8 r and 0 gives 2r.
  Fixture f(TransportConfig::new_adaptive());
  auto& thresholds = *f.conn.space(SpaceId::Handshake).loss_thresholds;
  const Duration r = loss_detection::rule_of(f.conn, SpaceId::Handshake).rtt;
  EXPECT_EQ(loss_detection::rule_of(f.conn, SpaceId::Handshake).loss_delay, r + r / 8);
  thresholds.time_fraction = 0;
  thresholds.packet_threshold = 9;
  EXPECT_EQ(loss_detection::rule_of(f.conn, SpaceId::Handshake).loss_delay, 2 * r);
  EXPECT_EQ(loss_detection::rule_of(f.conn, SpaceId::Handshake).packet_threshold, 9u);
  thresholds.time_fraction = 35;  // only the low 5 bits count: 3
  EXPECT_EQ(loss_detection::rule_of(f.conn, SpaceId::Handshake).loss_delay, r + r / 8);
  // Here the floor is applied to the RTT before the fraction: 100 microseconds becomes 1000, and
  // an eighth of that is added. The configured rule above would stop at 1000.
  f.conn.path.rtt = RttEstimate(microseconds(100), true);  // below the floor
  EXPECT_EQ(loss_detection::rule_of(f.conn, SpaceId::Handshake).loss_delay, microseconds(1000 + 125));
}

TEST(LossDetection, SpuriousLossesWidenTheAdaptiveThresholds) {
  Fixture f(TransportConfig::new_adaptive());
  LogCapture log("quic::core::connection::loss_evidence=debug");
  f.conn.path.rtt = RttEstimate(milliseconds(100), true);
  ASSERT_EQ(f.conn.path.rtt.loss_adaptation_rtt(), milliseconds(100));
  // The acknowledgement comes 140 ms after the send time in the summary, so the time threshold
  // must grow beyond 140 ms.
  const Instant now = t0 + milliseconds(140);
  SpuriousLossSummary summary{95, t0, true};
  EXPECT_TRUE(loss_detection::update_adaptive_thresholds(f.conn, SpaceId::Data, summary, 100, now));
  const auto& t = *f.conn.space(SpaceId::Data).loss_thresholds;
  EXPECT_EQ(t.packet_threshold, 6u);  // 100 - 95 + 1
  EXPECT_EQ(t.time_fraction, 1u);     // 112.5 and 125 ms are below 140 ms, 150 ms is not
  EXPECT_EQ(log.count("adaptive_loss_thresholds_updated"), 1u);

  // Nothing changes without a send time, while a path challenge is outstanding, or without
  // adaptive thresholds.
  EXPECT_FALSE(loss_detection::update_adaptive_thresholds(f.conn, SpaceId::Data, SpuriousLossSummary{}, 100, now));
  f.conn.path.challenge = 7;
  // Asked for the Handshake space, whose thresholds are still at their initial values, so the
  // refusal is due to the challenge and not to there being nothing left to widen.
  EXPECT_FALSE(loss_detection::update_adaptive_thresholds(f.conn, SpaceId::Handshake, summary, 100, now));
  Fixture plain;
  EXPECT_FALSE(loss_detection::update_adaptive_thresholds(plain.conn, SpaceId::Data, summary, 100, now));
  EXPECT_EQ(log.count("adaptive_loss_thresholds_updated"), 1u);
}

TEST(LossDetection, ProbeTimeouts) {
  Fixture f;  // established, RTT 100 ms: PTO 300 ms, 325 ms with the Data space's ACK delay
  // Sent 50 ms later than the Data packet, yet without the 25 ms ACK delay, so it is due at 350 ms
  // against 325 ms.
  f.sent(SpaceId::Handshake, 0, t0 + milliseconds(50));
  f.sent(SpaceId::Data, 0, t0);
  auto pto = f.conn.earliest_pto(t0);
  ASSERT_TRUE(pto);
  EXPECT_EQ(*pto, std::pair(t0 + milliseconds(325), SpaceId::Data));  // beats 50 + 300 ms

  // The backoff also multiplies the ACK delay: 25 ms x 65536 far outweighs the Handshake packet's
  // 50 ms later start, so the earliest space changes.
  f.conn.pto_count = 20;  // the backoff stops at 2^16
  pto = f.conn.earliest_pto(t0);
  EXPECT_EQ(*pto, std::pair(t0 + milliseconds(50) + milliseconds(300) * 65536, SpaceId::Handshake));

  // While handshaking the Data space gives no probe timeout.
  f.conn.pto_count = 0;
  // With the Handshake packet gone, the Data packet is the only one outstanding, so an empty
  // result shows that its space was skipped.
  f.conn.space(SpaceId::Handshake).take(0);
  f.conn.path.remove_in_flight(1200, true);
  f.conn.state.kind = State::Handshake{};
  EXPECT_FALSE(f.conn.earliest_pto(t0));
}

}  // namespace connection_loss_detection_test
