/*
 * Steps a reader-writer lock by hand on an io_context that only the test's thread runs, then loads
 * it on a six-thread runtime. In the stepped tests a task runs until it gets the lock or has to
 * wait, so the order in which tasks are started is the order of the queue. The guards `take`
 * obtains go into a vector owned by the test, which drops them and polls again to see who got in.
 * The threaded test keeps counters inside the locked value and checks them while a guard is held.
 */
#include "common/rt/rw_lock.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/rt/deadline.h"
#include "common/rt/runtime.h"

namespace common_rt_rw_lock_test {
namespace asio = boost::asio;
namespace rt = common::rt;
using namespace std::chrono_literals;

// Spawns a task on `io` that takes the lock (read or write), appends its name to `order` and
// holds the guard in `held` until the test drops it.
template <typename Lock, typename Guard>
std::future<void> take(asio::io_context& io, Lock& lock, bool write, std::string name, std::vector<std::string>& order,
                       std::vector<Guard>& held) {
  // `name` is copied because a queued task still needs it after this function returns; the lock
  // and both vectors are captured by reference and must outlive the task.
  auto f = asio::co_spawn(io, [&lock, write, name, &order, &held]() -> asio::awaitable<void> {
    if constexpr (std::is_same_v<Lock, rt::RwLock<void>>) {
      // (not a conditional expression: g++ 12 evaluates both of its co_awaits)
      if (write) {
        held.push_back(co_await lock.write());
      } else {
        held.push_back(co_await lock.read());
      }
    } else {
      held.push_back(co_await lock.read());
    }
    // Comes after the guard is stored, so `order[i]` names the task whose guard is `held[i]`.
    order.push_back(name);
  }, asio::use_future);
  // A context that ran out of work stays stopped and would poll nothing without the restart.
  // poll() never blocks, so a task that has to wait is simply left queued.
  io.restart();
  io.poll();
  return f;
}

TEST(RwLock, ReadersShareAWaitingWriterHoldsBackLaterReaders) {
  asio::io_context io;
  rt::RwLock<void> lock;
  std::vector<std::string> order;
  std::vector<rt::RwLock<void>::Guard> held;
  auto r1 = take(io, lock, false, "r1", order, held);
  auto r2 = take(io, lock, false, "r2", order, held);
  EXPECT_EQ(order, (std::vector<std::string>{"r1", "r2"})) << "readers share the lock";
  EXPECT_EQ(lock.held(), 2u);
  EXPECT_FALSE(lock.try_write());

  auto w = take(io, lock, true, "w", order, held);
  auto r3 = take(io, lock, false, "r3", order, held);
  auto r4 = take(io, lock, false, "r4", order, held);
  EXPECT_EQ(order.size(), 2u) << "the writer waits for the readers, and later readers wait behind it";
  EXPECT_FALSE(lock.try_read()) << "a try does not pass a waiting writer either";

  held[0].release();
  io.restart();
  io.poll();
  EXPECT_EQ(order.size(), 2u) << "one reader still holds it";
  held[1].release();
  io.restart();
  io.poll();
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[2], "w");
  EXPECT_EQ(lock.held(), rt::kRwLockMaxReaders) << "the writer holds every permit";

  held[2].release();
  io.restart();
  io.poll();
  EXPECT_EQ(order, (std::vector<std::string>{"r1", "r2", "w", "r3", "r4"}))
      << "the readers queued behind the writer go together";
  EXPECT_EQ(lock.held(), 2u);
  // Five guards are in the vector, but the first three were released above, so only those of r3
  // and r4 give anything back.
  held.clear();
  EXPECT_EQ(lock.held(), 0u);
  EXPECT_TRUE(lock.try_write());
}

TEST(RwLock, AWriterWhoseWaitIsAbortedLetsTheReadersBehindItGo) {
  asio::io_context io;
  rt::RwLock<int> lock(7);
  auto reader = lock.try_read();
  ASSERT_TRUE(reader);
  EXPECT_EQ(**reader, 7);
  auto writer = asio::co_spawn(io, [&]() -> asio::awaitable<bool> {
    // Long enough that a starved machine still queues the reader below before the writer gives up.
    co_return (co_await rt::with_deadline(lock.write(), 1s)).has_value();
  }, asio::use_future);
  io.restart();
  // Puts the writer in the queue before `later` asks; the reader held above keeps it from getting
  // in.
  io.poll();
  std::vector<std::string> order;
  std::vector<rt::RwLock<int>::ReadGuard> held;
  auto later = take(io, lock, false, "later", order, held);
  EXPECT_TRUE(order.empty()) << "queued behind the waiting writer";
  io.restart();
  io.run_for(10s);  // ends as soon as the writer has given up and the reader is in
  ASSERT_EQ(writer.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(writer.get());
  EXPECT_EQ(order, (std::vector<std::string>{"later"})) << "the writer's leaving let the reader in";
  reader.reset();
  held.clear();
  auto write = lock.try_write();
  ASSERT_TRUE(write);
  **write = 8;
  write.reset();
  EXPECT_EQ(**lock.try_read(), 8);
}

// Writers alone, readers together, on many threads: a writer never sees a reader or another
// writer inside, and every write is kept.
TEST(RwLock, WritersAreAloneOnManyThreads) {
  auto runtime = rt::Runtime::create({.name = "rw-test", .worker_threads = 6});
  ASSERT_TRUE(runtime);
  struct Counts {
    // Atomic, so that two tasks let in together are counted in `broken`; `value` is plain and
    // relies on the lock alone.
    std::atomic<int> readers{0};
    std::atomic<int> writers{0};
    long value = 0;
  };
  rt::RwLock<Counts> lock;
  std::atomic<int> broken{0};
  std::vector<std::future<void>> done;
  for (int i = 0; i < 48; ++i) {
    done.push_back(asio::co_spawn((*runtime)->executor(), [&, i]() -> asio::awaitable<void> {
      for (int round = 0; round < 50; ++round) {
        // In each round every fourth task writes, 12 of the 48, so 50 rounds make the 600 writes
        // checked at the end.
        if ((i + round) % 4 == 0) {
          auto write = co_await lock.write();
          if (write->writers.fetch_add(1) != 0 || write->readers.load() != 0) ++broken;
          ++write->value;
          write->writers.fetch_sub(1);
        } else {
          auto read = co_await lock.read();
          // The read guard gives a const view, yet readers must count themselves for the writers'
          // check.
          const_cast<Counts&>(*read).readers.fetch_add(1);
          if (read->writers.load() != 0) ++broken;
          const_cast<Counts&>(*read).readers.fetch_sub(1);
        }
      }
    }, asio::use_future));
  }
  for (auto& f : done) ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(broken.load(), 0);
  EXPECT_EQ((*lock.try_read())->value, 48 * 50 / 4);
}

}  // namespace common_rt_rw_lock_test
