// What the async runtime tests share: a runtime of named workers, running a task to its end from
// the test's thread within a bounded time, a sleep on the task's executor, waits that never end
// of each kind a race's arm may be, a race's loser that counts its frames and the exceptions
// through them, and a loop of always-ready races on one thread that must still let another task
// run.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/rt/cancellation.h"
#include "common/rt/channel.h"
#include "common/rt/clock.h"
#include "common/rt/notify.h"
#include "common/rt/runtime.h"

namespace common_rt_test {

inline std::unique_ptr<common::rt::Runtime> make_runtime(std::string name = "rt-test", std::size_t workers = 4) {
  auto r = common::rt::Runtime::create({.name = std::move(name), .worker_threads = workers, .blocking_threads = 2});
  EXPECT_TRUE(r) << r.error();
  return std::move(*r);
}

template <typename T>
T block_on(common::rt::Runtime& runtime, boost::asio::awaitable<T> task) {
  auto f = boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future);
  EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  return f.get();
}

inline boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Waits that end only when the test ends them: a Notify nobody notifies, a token nobody cancels,
// a channel nobody sends on, and an hour of the steady clock and of a clock that stands still.
// Make them in the task that races them, and keep them there until the races have ended.
struct EndlessWaits {
  static constexpr int kKinds = 5;
  common::rt::Notify never;
  common::rt::CancellationToken token;
  std::pair<common::rt::BoundedSender<int>, common::rt::Receiver<int>> channel = common::rt::bounded_channel<int>(1);
  std::shared_ptr<common::rt::Clock> steady = common::rt::Clock::steady();
  std::shared_ptr<common::rt::ManualClock> manual = std::make_shared<common::rt::ManualClock>();

  // The wait of kind 0 to kKinds - 1, in the order above.
  boost::asio::awaitable<void> wait(int kind) {
    switch (kind) {
      case 0: return never.notified();
      case 1: return token.cancelled();
      case 2: return channel.second.ready();
      case 3: return steady->sleep_until(steady->now() + std::chrono::hours(1));
      default: return manual->sleep_until(manual->now() + std::chrono::hours(1));
    }
  }
};

// What the losers of races have left: frames still alive, and exceptions that passed through them.
struct LoserCounts {
  std::atomic<int> alive{0};
  std::atomic<int> unwound{0};
};

// A loser that waits on `wait`, counted in `c` while its frame lives and for any exception that
// passes through it; of type T (a number, -1, should it ever win) where the race's other arms
// give one.
template <typename T = void>
boost::asio::awaitable<T> watched(std::shared_ptr<LoserCounts> c, boost::asio::awaitable<void> wait) {
  struct Alive {
    LoserCounts& c;
    explicit Alive(LoserCounts& c) : c(c) { ++c.alive; }
    ~Alive() { --c.alive; }
  } alive(*c);
  try {
    co_await std::move(wait);
  } catch (...) {
    ++c->unwound;
    throw;
  }
  if constexpr (!std::is_void_v<T>) co_return T(-1);
}

// Runs `step` (one race whose arms are always ready) in a loop on a one-thread io_context beside
// one posted task; the step at which the loop first saw that task run, or -1 if it never yielded
// to it within 1,000 steps.
inline int steps_until_another_task_ran(std::function<boost::asio::awaitable<void>()> step) {
  boost::asio::io_context io;  // one thread: the other task runs only when the loop yields
  bool other_ran = false;
  int seen_at = -1;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < 1'000 && seen_at < 0; ++i) {
      co_await step();
      if (other_ran) seen_at = i;
    }
  }, boost::asio::detached);
  boost::asio::post(io, [&] { other_ran = true; });
  io.run();
  return seen_at;
}

}  // namespace common_rt_test
