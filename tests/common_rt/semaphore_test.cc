#include "common/rt/semaphore.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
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

// Tries and give-backs on plain threads race tasks that queue for the same permits: a waiter
// queued while a permit comes back is still served, nobody holds more than there are, and every
// permit is back at the end. A give-back that missed a waiter queued beside it would leave that
// waiter stuck after the plain threads stop.
TEST(Semaphore, TriesOnOtherThreadsNeitherOvertakeNorStrandTheQueue) {
  auto runtime = rt::Runtime::create({.name = "sem-race", .worker_threads = 4});
  ASSERT_TRUE(runtime);
  for (std::size_t permits : {std::size_t{1}, std::size_t{3}}) {
    rt::Semaphore gate(permits);
    std::atomic<int> inside{0}, most{0};
    auto enter = [&](std::size_t n) {
      int now = inside += static_cast<int>(n);
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {}
    };
    std::vector<std::future<void>> waits;
    for (int i = 0; i < 64; ++i) {
      const std::size_t want = (i % 4 == 0) ? permits : 1;  // some take them all, as a writer does
      waits.push_back(asio::co_spawn((*runtime)->executor(), [&, want]() -> asio::awaitable<void> {
        auto permit = co_await gate.acquire_many(want);
        if (!permit) co_return;
        enter(want);
        inside -= static_cast<int>(want);
      }, asio::use_future));
    }
    std::vector<std::thread> tries;
    for (int t = 0; t < 3; ++t) {
      tries.emplace_back([&] {
        for (int i = 0; i < 20000; ++i) {
          if (auto p = gate.try_acquire()) {
            enter(1);
            inside -= 1;
          }
        }
      });
    }
    for (auto& t : tries) t.join();
    for (auto& w : waits) ASSERT_EQ(w.wait_for(30s), std::future_status::ready) << permits << " permits";
    EXPECT_LE(most.load(), static_cast<int>(permits));
    EXPECT_EQ(gate.available(), permits);
    EXPECT_TRUE(gate.try_acquire_many(permits)) << "nobody is left queued";
  }
}

}  // namespace common_rt_semaphore_test
