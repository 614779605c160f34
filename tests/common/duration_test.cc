/*
 * Exercises Duration and Instant arithmetic where a result would leave the representable range.
 * The operators and saturating calls stop at the nearest end, while the checked calls return an
 * empty result. The second test also builds points at the clock's extremes, from which one
 * nanosecond is enough to step out.
 */
#include "common/duration.h"

#include <limits>

#include <gtest/gtest.h>

#include "common/instant.h"

namespace common_duration_test {

using common::Duration;
using common::Instant;

TEST(Duration, SaturatesAtBothEndsAndCarriesNanoseconds) {
  // A nanosecond part of a second or more is carried: 1'500'000'000 ns adds one second and leaves
  // 500'000'000.
  EXPECT_EQ(Duration(1, 1'500'000'000), Duration(2, 500'000'000));
  EXPECT_EQ(Duration::from_millis(1'234), Duration(1, 234'000'000));
  EXPECT_EQ(Duration(0, 600'000'000) + Duration(0, 700'000'000), Duration(1, 300'000'000));
  EXPECT_EQ(Duration::max() + Duration(0, 1), Duration::max());
  EXPECT_FALSE(Duration::max().checked_add(Duration(0, 1)));
  EXPECT_EQ(Duration(1, 0) - Duration(1, 1), Duration::zero());
  // Needs a borrow: 1'000'000'100 - 200 = 999'999'900 ns, with no whole second left.
  EXPECT_EQ(Duration(2, 100) - Duration(1, 200), Duration(0, 999'999'900));
  EXPECT_EQ(Duration::from_millis(200).saturating_mul(4), Duration::from_millis(800));
  EXPECT_EQ(Duration::max().saturating_mul(2), Duration::max());
  EXPECT_EQ(Duration::from_millis(800).div(8), Duration::from_millis(100));
  EXPECT_EQ(Duration::from_secs(1).div(0), Duration::max());
  EXPECT_EQ(Duration::max().as_millis(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(Duration(3, 999'999).as_millis(), 3'000u);
  EXPECT_EQ(Duration::max().to_chrono(), std::chrono::nanoseconds::max());
  EXPECT_EQ(Duration::from_chrono(std::chrono::milliseconds(-5)), Duration::zero());
  EXPECT_EQ(Duration::from_chrono(std::chrono::microseconds(1'500)), Duration::from_micros(1'500));
}

TEST(Instant, StepsThatLeaveTheClockAreRefusedOrCapped) {
  Instant now = Instant::now();
  auto later = now.checked_add(Duration::from_secs(5));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->saturating_duration_since(now), Duration::from_secs(5));
  EXPECT_EQ(now.saturating_duration_since(*later), Duration::zero());
  EXPECT_FALSE(now.checked_add(Duration::max()));
  // 2^63 - 1 seconds still fits a signed 64-bit count, so a check of the seconds alone would miss
  // this overflow.
  EXPECT_FALSE(now.checked_add(Duration::from_secs(std::numeric_limits<std::uint64_t>::max() / 2)));
  EXPECT_EQ(now.saturating_add(Duration::max()), Instant(Instant::Clock::time_point::max()));
  Instant top(Instant::Clock::time_point::max());
  Instant bottom(Instant::Clock::time_point::min());
  EXPECT_FALSE(top.checked_add(Duration(0, 1)));
  EXPECT_FALSE(bottom.checked_sub(Duration(0, 1)));
  // This distance is too wide for a signed 64-bit subtraction.
  EXPECT_EQ(top.saturating_duration_since(bottom).as_nanos(), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace common_duration_test
