#include "common/rt/semaphore.h"

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/rt/deadline.h"
#include "common/rt/runtime.h"

namespace common_rt_semaphore_test {
namespace asio = boost::asio;
namespace rt = common::rt;
using namespace std::chrono_literals;

TEST(Semaphore, PermitsComeBackWhereverTheyGo) {
  rt::Semaphore gate(2);
  auto a = gate.try_acquire();
  auto b = gate.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(gate.try_acquire());
  EXPECT_EQ(gate.available(), 0u);
  a->release();
  a->release();  // an empty permit gives nothing back twice
  EXPECT_EQ(gate.available(), 1u);
  {
    auto moved = std::move(*b);
    EXPECT_EQ(gate.available(), 1u) << "the moved-from permit holds nothing";
  }
  EXPECT_EQ(gate.available(), 2u);
  auto c = gate.try_acquire();
  *c = std::move(*gate.try_acquire());  // the permit assigned over is given back
  EXPECT_EQ(gate.available(), 1u);
}

TEST(Semaphore, AWaiterGetsThePermitGivenBack) {
  asio::io_context io;
  rt::Semaphore gate(1);
  auto held = gate.try_acquire();
  bool got = false;
  auto waiter = asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto permit = co_await gate.acquire();
    got = true;
  }, asio::use_future);
  io.run_for(20ms);
  EXPECT_FALSE(got);
  held->release();
  io.run_for(100ms);
  EXPECT_TRUE(got);
  EXPECT_EQ(gate.available(), 1u);

  // A wait that a deadline ends takes no permit.
  held = gate.try_acquire();
  auto timed = asio::co_spawn(io, [&]() -> asio::awaitable<bool> {
    co_return (co_await rt::with_deadline(gate.acquire(), 20ms)).has_value();
  }, asio::use_future);
  io.restart();
  io.run_for(200ms);
  ASSERT_EQ(timed.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(timed.get());
  held->release();
  EXPECT_EQ(gate.available(), 1u);
}

TEST(Semaphore, WaitersAreServedInOrderAndCloseEndsTheirWaits) {
  asio::io_context io;
  rt::Semaphore gate(1);
  auto held = gate.try_acquire();
  std::vector<int> order;
  std::vector<std::future<bool>> waits;
  for (int i = 0; i < 3; ++i) {
    waits.push_back(asio::co_spawn(io, [&gate, &order, i]() -> asio::awaitable<bool> {
      auto permit = co_await gate.acquire();
      if (permit) order.push_back(i);
      co_return permit.has_value();
    }, asio::use_future));
    io.restart();
    io.poll();
  }
  EXPECT_FALSE(gate.try_acquire()) << "queued waiters come before a try";
  held->release();  // goes to the oldest waiter, whose permit goes on to the next as it ends
  io.restart();
  io.poll();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));

  held = gate.try_acquire();
  auto late = asio::co_spawn(io, [&gate]() -> asio::awaitable<bool> {
    co_return (co_await gate.acquire()).has_value();
  }, asio::use_future);
  io.restart();
  io.poll();
  gate.close();
  io.restart();
  io.poll();
  ASSERT_EQ(late.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(late.get());
  EXPECT_FALSE(gate.try_acquire());
  EXPECT_TRUE(gate.closed());
  held->release();  // a permit out at the close may still be given back
  EXPECT_EQ(gate.available(), 1u);
  EXPECT_FALSE(gate.try_acquire());
}

TEST(Semaphore, NeverMoreHoldersThanPermitsOnManyThreads) {
  auto runtime = rt::Runtime::create({.name = "sem-test", .worker_threads = 4});
  ASSERT_TRUE(runtime);
  rt::Semaphore gate(2);
  std::atomic<int> inside{0}, most{0};
  std::vector<std::future<void>> done;
  for (int i = 0; i < 40; ++i) {
    done.push_back(asio::co_spawn((*runtime)->executor(), [&]() -> asio::awaitable<void> {
      auto permit = co_await gate.acquire();
      int now = ++inside;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {}
      asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
      co_await timer.async_wait(asio::use_awaitable);
      --inside;
    }, asio::use_future));
  }
  for (auto& f : done) ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_LE(most.load(), 2);
  EXPECT_EQ(gate.available(), 2u);
}

}  // namespace common_rt_semaphore_test
