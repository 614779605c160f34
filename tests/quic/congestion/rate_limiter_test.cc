/*
 * Exercises the token bucket that paces sending, in its two modes: a rate given directly, or one
 * derived from window and RTT. Sending takes tokens through on_sent, and delay either lets the
 * packet go by returning nothing or names the instant to try again. Time is passed in by the
 * caller, so the tests step it themselves without sleeping.
 */
#include "quic/core/pacing/rate_limiter.h"

#include <gtest/gtest.h>

namespace congestion_rate_limiter_test {

using namespace quic::core;
using namespace quic::core::pacing;
using std::chrono::milliseconds;

const Instant t0 = Instant{} + std::chrono::seconds(10);

TEST(RateLimiter, Capacities) {
  RateLimiter fresh(t0, milliseconds(333), 12000, 1200);
  EXPECT_EQ(fresh.capacity(), 12000u);
  EXPECT_EQ(fresh.tokens(), 12000u);
  // The bucket holds 2 ms of sending: 33,276,000 * 0.002 = 66,552 bytes. At 100,000 bytes per
  // second that would be 200, so one MTU is the floor.
  EXPECT_EQ(PacingInput::rate(33276000).capacity(1200), 66552u);
  EXPECT_EQ(PacingInput::rate(100000).capacity(1200), 1200u);
  // A zero RTT would make the rate infinite, so the capacity stops at 256 packets.
  EXPECT_EQ(PacingInput::window_rtt(Duration{0}, 1u << 30).capacity(1200), 256u * 1200u);
  EXPECT_EQ(PacingInput::window_rtt(milliseconds(1), 100000).capacity(1200), 200000u);
}

TEST(RateLimiter, WindowRttWaitsUntilTheBucketIsFull) {
  RateLimiter p(t0, milliseconds(333), 12000, 1200);
  p.on_sent(11000);
  ASSERT_EQ(p.tokens(), 1000u);
  const auto input = PacingInput::window_rtt(milliseconds(333), 12000);
  // The 1000 tokens left do not cover a 1200-byte packet. The wait lasts until the bucket is full,
  // not just until 200 bytes are regained: 244.2 ms here.
  auto at = p.delay(input, milliseconds(333), 1200, 1200, 12000, 12000, t0);
  ASSERT_TRUE(at);
  // 11,000 bytes at 12,000 bytes per 333 ms times 1.25, rounded up.
  const auto expected = Duration{(11000LL * 333'000'000LL * 4 + 12000 * 5 - 1) / (12000 * 5)};
  EXPECT_EQ(*at - t0, expected);
  EXPECT_FALSE(p.delay(input, milliseconds(333), 1200, 1200, 12000, 12000, *at));

  RateLimiter zero(t0, milliseconds(333), 12000, 1200);
  zero.on_sent(12000);
  EXPECT_FALSE(zero.delay(PacingInput::window_rtt(Duration{0}, 12000), Duration{0}, 1200, 1200, 12000, 12000, t0));
}

TEST(RateLimiter, RateModeBurstsStartHalfAQuantumApart) {
  RateLimiter p(t0, milliseconds(333), 12000, 1200);
  p.send_quantum = 33276;
  const auto input = PacingInput::rate(33276000);
  Instant now = t0;
  std::vector<Instant> burst_starts;
  std::uint64_t sent = 0;
  // The clock moves just when delay names a later instant. The step limit ends the loop if time
  // stops advancing.
  for (int step = 0; step < 20000 && now < t0 + milliseconds(20); ++step) {
    auto at = p.delay(input, milliseconds(333), 1200, 1200, 1u << 20, 1u << 20, now);
    if (at) {
      ASSERT_GT(*at, now);
      now = *at;
      continue;
    }
    if (p.burst_bytes() == 0) burst_starts.push_back(now);
    p.on_sent(1200);
    sent += 1200;
  }
  ASSERT_GE(burst_starts.size(), 3u);
  for (std::size_t i = 1; i < burst_starts.size(); ++i) {
    // A quantum of 33,276 bytes takes 1 ms at this rate, so half of it is 500 us.
    EXPECT_GE(burst_starts[i] - burst_starts[i - 1], std::chrono::microseconds(500)) << i;
  }
  // Over 20 ms the pacer lets about the rate through (one bucket of head start at most).
  EXPECT_LE(sent, 33276000u / 50u + 66552u + 1200u);
  // 20 ms at the full rate is 665,520 bytes; at least 90 percent of that must get through.
  EXPECT_GE(sent, 33276000u / 50u * 9 / 10);
}

}  // namespace congestion_rate_limiter_test
