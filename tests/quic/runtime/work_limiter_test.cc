// The receive work limiter against a clock the test moves.
#include "quic/runtime/work_limiter.h"

#include <gtest/gtest.h>

namespace runtime_work_limiter_test {

using namespace std::chrono_literals;
using quic::core::Instant;
using quic::runtime::WorkLimiter;

// Drives the limiter through whole cycles, start_cycle, then record_work, then finish_cycle, on a
// clock that stands still unless a test advances it, so each expected time per item and allowance
// is exact arithmetic. A measuring cycle turns elapsed time and recorded work into an allowance,
// which the counting cycles after it spend.
struct FakeClock {
  Instant now{std::chrono::seconds(1000)};
  int reads = 0;
};

class WorkLimiterTest : public ::testing::Test {
 protected:
  // One step: `units` receive records, each taking `per_record` on the clock.
  void step(std::uint64_t units, std::chrono::nanoseconds per_record) {
    limiter_.start_cycle();
    for (std::uint64_t i = 0; i < units; ++i) {
      clock_.now += per_record;
      limiter_.record_work(1);
    }
    limiter_.finish_cycle();
  }
  FakeClock clock_;
  // The callback reads clock_, so clock_ stays declared first: members are built in order and
  // destroyed in reverse.
  WorkLimiter limiter_{50us, [this] {
                         ++clock_.reads;
                         return clock_.now;
                       }};
};

TEST_F(WorkLimiterTest, IdleStepsChangeNothing) {
  // 300 is more than the 256 cycles between measurements, so idle cycles that did count would show
  // up in cycle().
  for (int i = 0; i < 300; ++i) step(0, 0ns);
  EXPECT_EQ(limiter_.cycle(), 0);
  EXPECT_TRUE(limiter_.measuring());
  EXPECT_EQ(limiter_.allowed(), 0u);
}

TEST_F(WorkLimiterTest, TheFirstMeasurementSetsTheAllowance) {
  struct Case {
    const char* name;
    std::uint64_t records;
    std::chrono::nanoseconds per_record;
    double smoothed;
    std::uint64_t allowed;
  };
  // The allowance is the 50,000 ns budget over the time per item, rounded down: 50,000 / 20,000 =
  // 2.5 gives 2. The time is held to at least 1 ns, and the allowance to at least 1 where 50,000 /
  // 80,000 gives 0.
  const Case cases[] = {
      {"5 records in 100,000 ns", 5, 20'000ns, 20'000.0, 2},
      {"no time at all", 3, 0ns, 1.0, 50'000},
      {"one record above the budget", 1, 80'000ns, 80'000.0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    WorkLimiter limiter(50us, [&] { return clock.now; });
    limiter.start_cycle();
    clock.now += c.per_record * c.records;
    limiter.record_work(c.records);
    limiter.finish_cycle();
    EXPECT_DOUBLE_EQ(limiter.smoothed_time_per_item_ns(), c.smoothed);
    EXPECT_EQ(limiter.allowed(), c.allowed);
    EXPECT_FALSE(limiter.measuring());
    EXPECT_EQ(limiter.cycle(), 1);
  }
}

TEST_F(WorkLimiterTest, MeasuringCyclesAreBoundedInTimeCountingOnesInRecords) {
  limiter_.start_cycle();
  limiter_.record_work(1);
  clock_.now += 49us;
  EXPECT_TRUE(limiter_.allow_work());
  // The budget is an exclusive bound: 49 µs still allows work, exactly 50 µs does not.
  clock_.now += 1us;
  EXPECT_FALSE(limiter_.allow_work());
  limiter_.finish_cycle();  // 1 record in 50 µs: 1 allowed
  EXPECT_EQ(limiter_.allowed(), 1u);

  step(1, 10us);  // a counting cycle: the clock is not read
  const int reads = clock_.reads;
  limiter_.start_cycle();
  EXPECT_TRUE(limiter_.allow_work());
  limiter_.record_work(1);
  // The clock has not moved since the cycle began, so this refusal comes from the one allowed
  // record being used up.
  EXPECT_FALSE(limiter_.allow_work());
  limiter_.finish_cycle();
  EXPECT_EQ(clock_.reads, reads);
}

TEST_F(WorkLimiterTest, MeasuresAgainEvery256CyclesWithWorkAndSmooths) {
  step(5, 20us);  // t = 20,000 ns
  // The step above was cycle 0, so these 255 bring the counter to 256.
  for (int i = 1; i < 256; ++i) {
    EXPECT_FALSE(limiter_.measuring());
    step(1, 0ns);
  }
  EXPECT_EQ(limiter_.cycle(), 256);
  EXPECT_TRUE(limiter_.measuring());
  step(2, 4us);  // t = 4,000 ns: (7 × 20,000 + 4,000) / 8 = 18,000
  EXPECT_DOUBLE_EQ(limiter_.smoothed_time_per_item_ns(), 18'000.0);
  // 50,000 / 18,000 = 2.8, rounded down.
  EXPECT_EQ(limiter_.allowed(), 2u);
  // The counter wraps at 65,536 cycles, which is again a multiple of 256.
  while (limiter_.cycle() != 65535) step(1, 1us);
  step(1, 1us);
  EXPECT_EQ(limiter_.cycle(), 0);
  EXPECT_TRUE(limiter_.measuring());
}

}  // namespace runtime_work_limiter_test
