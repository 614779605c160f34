#include "common/rt/clock.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace common::rt {

namespace {

class SteadyClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  boost::asio::awaitable<void> sleep_until(Instant until) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, until);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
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
    co_await waiter.wait();
  }
}

void ManualClock::advance(Duration step) {
  if (step <= Duration::zero()) return;
  {
    std::lock_guard lock(mutex_);
    now_ += step;
  }
  moved_.notify_waiters();
}

}  // namespace common::rt
