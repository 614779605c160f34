/*
 * Checks CUBIC window arithmetic and the HyStart++ state machine with hand-computed values. The
 * fixture builds a controller through ControllerFactory and feeds it synthetic ACKs and losses,
 * whose send times decide whether they belong to the current recovery. Growth passes from slow
 * start through conservative slow start to congestion avoidance, and a loss ends slow start for
 * good by moving HyStart to Done. The HyStart test runs that state machine alone, one simulated
 * round at a time.
 */
#include "quic/core/congestion/cubic.h"

#include <cmath>

#include <gtest/gtest.h>

namespace congestion_cubic_test {

using namespace quic::core;
using namespace quic::core::congestion;
using std::chrono::milliseconds;

// Member order matters: box is built from config and t0, and cc refers to the object that box
// owns, so cc is valid just as long as box keeps it.
struct Fixture {
  std::shared_ptr<CubicConfig> config = std::make_shared<CubicConfig>();
  Instant t0 = Instant{} + std::chrono::seconds(100);
  std::unique_ptr<Controller> box = ControllerFactory::build(config, t0, 1200);
  Cubic& cc = static_cast<Cubic&>(*box);
  RttEstimate rtt{milliseconds(333)};

  // Passes no snapshot, because this controller returns none from on_packet_sent.
  void ack(Instant now, Instant sent, std::uint16_t size, bool app_limited = false) {
    cc.on_ack(now, sent, size, 0, SpaceId::Data, app_limited, rtt, nullptr);
  }
  void loss(Instant now, Instant sent, bool persistent = false) {
    LostPacketInfo info{sent, std::nullopt, 0, 1200, SpaceId::Data};
    cc.on_congestion_event(now, sent, persistent, false, 1200, 0, SpaceId::Data, info);
  }
};

TEST(Cubic, FreshControllerAndMetrics) {
  Fixture f;
  EXPECT_EQ(f.cc.window(), 12000u);
  EXPECT_EQ(f.cc.initial_window(), 12000u);
  EXPECT_EQ(f.cc.metrics(), (ControllerMetrics{UINT64_MAX, std::nullopt, std::nullopt, std::nullopt, 12000}));
  EXPECT_TRUE(std::holds_alternative<PacingHint::None>(f.cc.pacing_hint().hint));
  EXPECT_FALSE(f.cc.on_packet_sent(f.t0, 1200, 0, SpaceId::Data));
  // Moves ownership out of the fixture, so f.cc must not be used after this step.
  auto any = f.box->into_any(std::move(f.box));
  EXPECT_TRUE(std::any_cast<std::shared_ptr<Cubic>>(&any));
}

TEST(Cubic, SlowStartAndConservativeSlowStartGrowth) {
  Fixture f;
  f.ack(f.t0, f.t0, 1200);
  EXPECT_EQ(f.cc.window(), 13200u);
  f.ack(f.t0, f.t0, 1200, true);  // application-limited: ignored
  EXPECT_EQ(f.cc.window(), 13200u);

  f.cc.hystart().enter_css(milliseconds(50));
  f.ack(f.t0, f.t0, 1200);
  // Conservative slow start adds a sixteenth of the acknowledged bytes: 1200 / 16 = 75.
  EXPECT_EQ(f.cc.window(), 13275u);
  EXPECT_EQ(f.cc.hystart().css_carry, 0u);
  f.ack(f.t0, f.t0, 1000);
  // 1000 / 16 gives 62 with 8 bytes over. The remainder is kept in css_carry for later ACKs, so
  // small packets lose no growth to rounding.
  EXPECT_EQ(f.cc.window(), 13337u);
  EXPECT_EQ(f.cc.hystart().css_carry, 8u);
}

TEST(Cubic, LossReductionIgnoredSecondEventAndPersistentCongestion) {
  Fixture f;
  f.cc.set_window(100000);
  const Instant first = f.t0 + milliseconds(10);
  f.loss(first, f.t0);
  // The window is multiplied by 0.7, and w_max remembers the size before the cut.
  EXPECT_EQ(f.cc.window(), 70000u);
  EXPECT_EQ(f.cc.ssthresh(), 70000u);
  EXPECT_EQ(f.cc.w_max(), 100000.0);
  EXPECT_EQ(f.cc.hystart().phase(), HyStart::Phase::Done);
  f.loss(first + milliseconds(5), first - milliseconds(1));  // sent before the recovery began
  EXPECT_EQ(f.cc.window(), 70000u);
  // An ACK for a packet sent before the recovery changes nothing either.
  f.ack(first + milliseconds(6), first, 1200);
  EXPECT_EQ(f.cc.window(), 70000u);

  // Sent after the recovery began, so this loss counts as a new event. Persistent congestion then
  // cuts the window to 2 * 1200 and clears the recovery start.
  f.loss(first + milliseconds(20), first + milliseconds(15), true);
  EXPECT_EQ(f.cc.window(), 2400u);
  EXPECT_FALSE(f.cc.recovery_start());
  EXPECT_EQ(f.cc.cwnd_inc(), 0u);
}

TEST(Cubic, CongestionAvoidanceStep) {
  // After a loss at cwnd 100,000 (w_max 100,000, K = cbrt(100000/1200 * 0.3 / 0.4)), an ACK
  // 1 s into the epoch with RTT 100 ms: w_cubic = 1200 * (0.4 * (1.1 - K)^3 + 100000/1200).
  Fixture f;
  // A measured 100 ms replaces the fixture's initial 333 ms, which would otherwise enter both
  // window formulas.
  f.rtt.update(Duration{0}, milliseconds(100));
  f.cc.set_window(100000);
  const Instant loss_at = f.t0;
  f.loss(loss_at, f.t0 - milliseconds(1));
  const double k = std::cbrt(100000.0 / 1200.0 * (1.0 - 0.7) / 0.4);
  EXPECT_DOUBLE_EQ(f.cc.k(), k);
  // The curve is evaluated one RTT ahead, at 1 s + 0.1 s. K is about 3.97, so the result is about
  // 88,670 bytes.
  const double w_cubic = 1200.0 * (0.4 * std::pow(1.1 - k, 3) + 100000.0 / 1200.0);
  // The Reno-friendly estimate grows by 3 * (1 - 0.7) / (1 + 0.7) packets per RTT. Ten RTTs have
  // passed, which gives about 76,353 bytes.
  const double w_est = 1200.0 * (0.7 * 100000.0 / 1200.0 + 0.5294117647058825 * 1.0 / 0.1);
  ASSERT_GE(w_cubic, w_est);  // the concave region of the cubic curve leads here
  const auto increment = static_cast<std::uint64_t>((w_cubic - 70000.0) / 70000.0 * 1200.0);
  ASSERT_EQ(increment, 320u);
  const Instant at = loss_at + std::chrono::seconds(1);
  // The packet was sent 1 ms after the loss; one sent before it would fall in the recovery and
  // earn no growth.
  f.ack(at, loss_at + milliseconds(1), 1200);
  // The growth is credited to cwnd_inc and paid out one MTU at a time, the excess discarded.
  EXPECT_EQ(f.cc.window(), 70000u);
  EXPECT_EQ(f.cc.cwnd_inc(), 320u);
  // Time and window stand still, so each ACK earns 320 again. The fourth brings the credit to
  // 1280: one MTU is paid out and the other 80 bytes are dropped.
  for (int i = 0; i < 3; ++i) f.ack(at, loss_at + milliseconds(1), 1200);
  EXPECT_EQ(f.cc.window(), 71200u);
  EXPECT_EQ(f.cc.cwnd_inc(), 0u);
  (void)w_est;
}

TEST(Cubic, MtuUpdateAndClone) {
  Fixture f;
  f.cc.set_window(2000);
  f.cc.on_mtu_update(1452);
  // The floor of two packets follows the new MTU: 2 * 1452 = 2904 lifts the window from 2000.
  EXPECT_EQ(f.cc.window(), 2904u);
  auto copy = f.cc.clone_box();
  copy->on_path_reset(f.t0);
  EXPECT_EQ(copy->window(), 2904u);  // a clone keeps the old window
}

TEST(HyStart, EntersConservativeSlowStartAndExitsAfterFiveRounds) {
  HyStart h;
  std::uint64_t pn = 0;
  // Simulates one round trip and returns whether slow start ended in it. The samples stay below
  // next_packet_number, so the round remains open until the closing frame.
  auto round = [&](Duration rtt, int samples) {
    bool ended = false;
    const std::uint64_t end = pn + static_cast<std::uint64_t>(samples);
    for (int i = 0; i < samples; ++i) {
      AckFrameSample s{};
      s.rtt_sample = rtt;
      s.largest_acked = pn++;
      s.next_packet_number = end + 10;
      // The call stands left of the || so that it still runs once ended is true.
      ended = h.on_ack_frame(s) || ended;
    }
    // Close the round: acknowledge up to the packet that was last sent.
    AckFrameSample close{};
    close.largest_acked = end + 9;
    close.next_packet_number = end + 10;
    pn = end + 10;
    ended = h.on_ack_frame(close) || ended;
    return ended;
  };
  EXPECT_FALSE(round(milliseconds(100), 8));
  EXPECT_FALSE(round(milliseconds(100), 8));
  // 7 samples of a much larger RTT: no decision below 8 samples.
  EXPECT_FALSE(round(milliseconds(200), 7));
  EXPECT_EQ(h.phase(), HyStart::Phase::SlowStart);
  EXPECT_FALSE(round(milliseconds(200), 8));  // 200 >= 200 + 16? no: last round was 200
  // An eighth of 200 ms would be 25 ms, but the threshold is capped at 16 ms, so 216 ms is enough.
  EXPECT_FALSE(round(milliseconds(230), 8));  // 230 >= 200 + 16: CSS
  EXPECT_EQ(h.phase(), HyStart::Phase::ConservativeSlowStart);
  EXPECT_EQ(h.css_rounds, 1);
  // The round that entered this phase already counts as the first. Three more make four, and the
  // next one is the fifth and ends it.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(round(milliseconds(240), 8));
  EXPECT_TRUE(round(milliseconds(240), 8));
  EXPECT_EQ(h.phase(), HyStart::Phase::Done);
}

}  // namespace congestion_cubic_test
