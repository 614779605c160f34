/*
 * Switches between timing a cycle and counting against the allowance that the timing gave.
 * start_cycle has to come first in a measuring cycle, because allow_work and finish_cycle both
 * compute from its start time.
 */
#include "quic/runtime/work_limiter.h"

#include <algorithm>
#include <utility>

#include "quic/core/assert.h"
#include "quic/core/congestion/convert.h"

namespace quic::runtime {

WorkLimiter::WorkLimiter(core::Duration desired_cycle_time, Clock clock)
    : desired_cycle_time_(desired_cycle_time), clock_(std::move(clock)) {}

void WorkLimiter::start_cycle() {
  completed_ = 0;
  if (mode_ == Mode::Measuring) start_ = clock_();
}

bool WorkLimiter::allow_work() {
  if (mode_ == Mode::Counting) return completed_ < allowed_;
  core::check(start_.has_value(), "work limiter measuring without the start of its cycle");
  return clock_() - *start_ < desired_cycle_time_;
}

void WorkLimiter::finish_cycle() {
  if (completed_ == 0) return;
  if (mode_ == Mode::Measuring) {
    core::check(start_.has_value(), "work limiter measuring without the start of its cycle");
    const double elapsed = static_cast<double>((clock_() - *start_).count());
    const double per_item = elapsed / static_cast<double>(completed_);
    // The first measurement counts in full, later ones for one eighth: 900 ns smoothed and 1700 ns
    // measured give (6300 + 1700) / 8 = 1000 ns, so a 50 µs cycle allows 50 units.
    smoothed_time_per_item_ = allowed_ == 0 ? per_item : (7.0 * smoothed_time_per_item_ + per_item) * 0.125;
    // Keeps the division below from a zero divisor when the clock did not advance.
    smoothed_time_per_item_ = std::max(smoothed_time_per_item_, 1.0);
    const double budget = static_cast<double>(desired_cycle_time_.count());
    allowed_ = std::max<std::uint64_t>(core::congestion::to_u64(budget / smoothed_time_per_item_), 1);
    start_.reset();
  }
  ++cycle_;
  // cycle_ wraps from 65535 to 0, itself a multiple of 256, so the spacing of measurements
  // survives the wrap.
  mode_ = cycle_ % 256 == 0 ? Mode::Measuring : Mode::Counting;
}

}  // namespace quic::runtime
