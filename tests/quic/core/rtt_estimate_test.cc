/*
 * Feeds round-trip samples with known ACK delays into the estimator and compares the exact
 * smoothed results. The first sample replaces the initial guess; later ones are averaged in with
 * weight 1/8. The optional loss threshold filter keeps its own state beside the main estimate, and
 * the tests check both.
 */
#include "quic/core/rtt_estimate.h"

#include <gtest/gtest.h>

namespace core_rtt_estimate_test {

using namespace quic::core;
using std::chrono::microseconds;
using std::chrono::milliseconds;

TEST(RttEstimate, StandardEstimator) {
  RttEstimate rtt(milliseconds(333), false);
  EXPECT_EQ(rtt.current(), milliseconds(333));
  // The initial variation is half the initial RTT: 333 / 2 = 166.5 ms.
  EXPECT_EQ(rtt.var(), microseconds(166500));
  EXPECT_FALSE(rtt.loss_threshold_filter());
  rtt.update(Duration{0}, milliseconds(100));
  EXPECT_EQ(rtt.smoothed(), milliseconds(100));
  EXPECT_EQ(rtt.var(), milliseconds(50));
  EXPECT_EQ(rtt.min(), milliseconds(100));
  // 120 - 10 = 110 ms is not below the minimum of 100, so the delay is subtracted. Variation
  // becomes (3 * 50 + 10) / 4 = 40 ms and smoothed (7 * 100 + 110) / 8 = 101.25 ms; latest keeps
  // the raw 120.
  rtt.update(milliseconds(10), milliseconds(120));
  EXPECT_EQ(rtt.var(), milliseconds(40));
  EXPECT_EQ(rtt.smoothed(), microseconds(101250));
  EXPECT_EQ(rtt.latest(), milliseconds(120));

  // A sample below min + ACK delay is used unadjusted.
  RttEstimate b;
  b.update(Duration{0}, milliseconds(100));
  b.update(milliseconds(50), milliseconds(120));
  // 100 + 50 exceeds 120, so the raw sample counts: (7 * 100 + 120) / 8 = 102.5 ms.
  EXPECT_EQ(b.smoothed(), microseconds(102500));

  // A delay near the largest duration is ignored like any other too large one, for both filters.
  for (bool adaptive : {false, true}) {
    RttEstimate c(milliseconds(333), adaptive);
    c.update(Duration{0}, milliseconds(100));
    c.update(Duration::max(), milliseconds(120));
    EXPECT_EQ(c.smoothed(), microseconds(102500)) << adaptive;
    if (adaptive) {
      EXPECT_EQ(c.loss_threshold_filter()->latest, milliseconds(120));
    }
  }
}

TEST(RttEstimate, LossThresholdFilter) {
  RttEstimate rtt(milliseconds(333), true);
  ASSERT_TRUE(rtt.loss_threshold_filter());
  EXPECT_FALSE(rtt.loss_threshold_filter()->started);
  rtt.update(Duration{0}, Duration{0});  // a zero sample leaves the filter alone
  EXPECT_FALSE(rtt.loss_threshold_filter()->started);
  rtt.update(Duration{0}, milliseconds(100));
  EXPECT_TRUE(rtt.loss_threshold_filter()->started);
  EXPECT_EQ(rtt.loss_threshold_filter()->smoothed, milliseconds(100));
  rtt.update(milliseconds(10), milliseconds(140));
  const auto& f = *rtt.loss_threshold_filter();
  EXPECT_EQ(f.previous, milliseconds(100));
  EXPECT_EQ(f.latest, milliseconds(130));
  // The filter uses the delay-adjusted 140 - 10 = 130 ms: (7 * 100 + 130) / 8 = 103.75 ms.
  EXPECT_EQ(f.smoothed, microseconds(103750));
  EXPECT_EQ(rtt.loss_adaptation_rtt(), milliseconds(130));
}

}  // namespace core_rtt_estimate_test
