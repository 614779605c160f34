/*
 * Supplies two time sources: a stateless one over the steady clock, and a hand-moved one whose
 * sleepers reread the time after each advance.
 */
#include "common/rt/clock.h"

#include "common/rt/deadline.h"

namespace common::rt {

namespace {

class SteadyClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  bool is_steady() const override { return true; }
  boost::asio::awaitable<void> sleep_until(Instant until) override { return deadline_detail::sleep_until(until); }
};

}  // namespace

std::shared_ptr<Clock> Clock::steady() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
  return clock;
}

Clock::Instant ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

boost::asio::awaitable<void> ManualClock::sleep_until(Instant until) {
  for (;;) {
    auto waiter = moved_.waiter();  // registered before the look, so no advance is missed
    if (now() >= until) co_return;
    // A wake only says that time moved: a sleeper due in 5s, after an advance of 2s, loops and
    // waits again.
    co_await waiter.wait();
  }
}

void ManualClock::advance(Duration step) {
  // A zero step also ends here, waking nobody.
  if (step <= Duration::zero()) return;
  {
    std::lock_guard lock(mutex_);
    now_ += step;
  }
  // Notified outside the lock, since woken sleepers call now(), which takes the same mutex.
  moved_.notify_waiters();
}

}  // namespace common::rt
