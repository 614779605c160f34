// Clock: the monotonic time and the timer of code whose waits a test drives by hand. Production
// code takes a shared Clock (Clock::steady()); its tests pass a ManualClock and move time on.
//
//   auto clock = std::make_shared<common::rt::ManualClock>();
//   Gate gate(clock);                       // reads clock->now(), waits in clock->sleep_until(t)
//   clock->advance(std::chrono::seconds(2)); // wakes every sleeper whose instant has come
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "common/rt/notify.h"

namespace common::rt {

class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  // Completes once now() has reached `until` (at once when it has). An abort through the
  // cancellation slot ends the wait with operation_aborted.
  virtual boost::asio::awaitable<void> sleep_until(Instant until) = 0;

  // The process's steady clock with Asio timers.
  static std::shared_ptr<Clock> steady();

  // What a race's timer arm (select.h) waits on without a task of its own: true for the steady
  // clock (a steady timer), or the Notify a clock that tests move notifies at every move. A clock
  // with neither has its sleep_until raced as a task.
  virtual bool is_steady() const { return false; }
  virtual Notify* moves() { return nullptr; }
};

// A clock that stands still until a test moves it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Instant start = std::chrono::steady_clock::now()) : now_(start) {}
  Instant now() const override;
  boost::asio::awaitable<void> sleep_until(Instant until) override;
  // Moves time forward (a negative step is ignored) and wakes the sleepers to look again.
  void advance(Duration step);
  Notify* moves() override { return &moved_; }

 private:
  mutable std::mutex mutex_;
  Instant now_;
  Notify moved_;
};

}  // namespace common::rt
