// WorkLimiter: bounds the receive work of one endpoint-driver step to about one cycle time
// (50 µs), so that a flood of datagrams cannot keep a worker thread from every other task. It
// times one cycle now and then and in between counts work units against the number that fitted
// into the cycle time when last measured; the clock is read only in measuring cycles.
//
//   WorkLimiter limiter(std::chrono::microseconds(50), [rt] { return rt->now(); });
//   limiter.start_cycle();
//   do {
//     auto n = receive();            // one unit per receive record
//     limiter.record_work(n);
//   } while (limiter.allow_work());  // false: yield and schedule the step again
//   limiter.finish_cycle();
//
// A cycle that did no work changes nothing; the first cycle with work measures, the next 255
// count, then one measures again. At least one unit is always allowed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "quic/core/time.h"

namespace quic::runtime {

class WorkLimiter {
 public:
  using Clock = std::function<core::Instant()>;
  WorkLimiter(core::Duration desired_cycle_time, Clock clock);

  void start_cycle();
  void record_work(std::uint64_t units) { completed_ += units; }
  // Whether the current cycle may do more work.
  bool allow_work();
  void finish_cycle();

  bool measuring() const { return mode_ == Mode::Measuring; }
  std::uint16_t cycle() const { return cycle_; }
  // Units a counting cycle may do; 0 until the first measurement.
  std::uint64_t allowed() const { return allowed_; }
  double smoothed_time_per_item_ns() const { return smoothed_time_per_item_; }

 private:
  enum class Mode : std::uint8_t { Measuring, Counting };
  core::Duration desired_cycle_time_;
  Clock clock_;
  Mode mode_ = Mode::Measuring;
  std::uint16_t cycle_ = 0;
  std::optional<core::Instant> start_;
  std::uint64_t completed_ = 0;
  std::uint64_t allowed_ = 0;
  double smoothed_time_per_item_ = 0.0;
};

}  // namespace quic::runtime
