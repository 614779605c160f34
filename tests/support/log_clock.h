// A hand-moved clock for the log limits that take none (the process-wide limits of the packet
// and control paths), through common::log_limit::ScopedClock. Each one starts an hour past the
// latest point that any earlier one reached in this process, so that no second counted by an
// earlier test, or by an earlier repeat of the same test, is still open; counts that earlier
// tests left waiting are flushed when it starts.
//
//   support::LogClock log_clock;                  // before the capture sink is installed
//   ... 10,000 refused packets ...
//   log_clock.advance(1s);
//   common::log_limit::LogLimit::flush_all();     // the count of the flood's second
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "common/instant.h"
#include "common/log_limit.h"

namespace support {

class LogClock {
 public:
  LogClock() : start_(next_start()), scoped_([this] { return now(); }) { common::log_limit::LogLimit::flush_all(); }
  ~LogClock() { latest().store(std::max(latest().load(), now().time_point().time_since_epoch().count())); }
  LogClock(const LogClock&) = delete;
  LogClock& operator=(const LogClock&) = delete;

  void advance(std::chrono::nanoseconds by) { offset_ += by.count(); }
  common::Instant now() const { return common::Instant(start_.time_point() + std::chrono::nanoseconds(offset_.load())); }

 private:
  using Point = common::Instant::Clock::time_point;
  static std::atomic<Point::rep>& latest() {
    static std::atomic<Point::rep> point{0};
    return point;
  }
  static common::Instant next_start() {
    const Point base = std::max(common::Instant::now().time_point(), Point(Point::duration(latest().load())));
    return common::Instant(base + std::chrono::hours(1));
  }

  const common::Instant start_;
  std::atomic<std::int64_t> offset_{0};
  common::log_limit::ScopedClock scoped_;
};

}  // namespace support
