#include "common/rt/task_set.h"

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/rt/cancellation.h"
#include "common/rt/notify.h"
#include "common/rt/race.h"
#include "common/rt/runtime.h"
#include "common_rt/support.h"
#include "common/rt/select.h"

namespace common_rt_task_set_test {
namespace asio = boost::asio;
namespace rt = common::rt;
using namespace std::chrono_literals;
using Kind = rt::TaskFailure::Kind;

using namespace common_rt_test;

// Counts the frames of tasks that are still alive.
struct Alive {
  explicit Alive(std::atomic<int>& n) : n_(&n) { ++*n_; }
  Alive(const Alive&) = delete;
  ~Alive() { --*n_; }
  std::atomic<int>* n_;
};

asio::awaitable<int> after(std::chrono::milliseconds d, int value) {
  co_await sleep(d);
  co_return value;
}

TEST(TaskSet, JoinsInTheOrderTasksEndAndThenNone) {
  auto runtime = make_runtime();
  auto joined = block_on(*runtime, []() -> asio::awaitable<std::vector<int>> {
    rt::TaskSet<int> tasks(co_await asio::this_coro::executor);
    auto none = co_await tasks.join_next();
    EXPECT_FALSE(none) << "an empty set gives none at once";
    co_await tasks.join_all();
    tasks.spawn(after(60ms, 3));
    tasks.spawn(after(0ms, 1));
    tasks.spawn(after(30ms, 2));
    EXPECT_EQ(tasks.size(), 3u);
    std::vector<int> order;
    for (auto ended = co_await tasks.join_next(); ended; ended = co_await tasks.join_next()) {
      order.push_back(ended->value());
    }
    EXPECT_TRUE(tasks.empty());
    co_return order;
  }());
  EXPECT_EQ(joined, (std::vector<int>{1, 2, 3}));
}

TEST(TaskSet, AbortDestroysTheFramesOfEveryWaitingTask) {
  auto runtime = make_runtime();
  std::atomic<int> alive{0};
  auto outcomes = block_on(*runtime, [](std::atomic<int>& alive) -> asio::awaitable<std::vector<rt::TaskSet<int>::Joined>> {
    rt::TaskSet<int> tasks(co_await asio::this_coro::executor);
    rt::Notify never;
    tasks.spawn([](std::atomic<int>& alive) -> asio::awaitable<int> {  // a timer of an hour
      Alive a(alive);
      co_return co_await after(1h, 1);
    }(alive));
    tasks.spawn([](std::atomic<int>& alive, rt::Notify& never) -> asio::awaitable<int> {  // a Notify nobody fires
      Alive a(alive);
      co_await never.notified();
      co_return 2;
    }(alive, never));
    tasks.spawn([](std::atomic<int>& alive) -> asio::awaitable<int> {  // a task that ends first keeps its value
      Alive a(alive);
      co_return 3;
    }(alive));
    auto first = co_await tasks.join_next();
    EXPECT_EQ(first->value(), 3);
    co_await sleep(20ms);
    EXPECT_EQ(alive.load(), 2);
    tasks.abort_all();
    tasks.abort_all();  // twice changes nothing
    std::vector<rt::TaskSet<int>::Joined> out;
    for (auto ended = co_await tasks.join_next(); ended; ended = co_await tasks.join_next()) {
      out.push_back(std::move(*ended));
    }
    co_return out;
  }(alive));
  ASSERT_EQ(outcomes.size(), 2u);
  for (const auto& o : outcomes) {
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().kind, Kind::Aborted);
    EXPECT_EQ(o.error().text(), "task aborted");
  }
  EXPECT_EQ(alive.load(), 0);
}

TEST(TaskSet, AThrowingTaskEndsFailedWithItsText) {
  auto runtime = make_runtime();
  auto outcome = block_on(*runtime, []() -> asio::awaitable<std::optional<rt::TaskSet<void>::Joined>> {
    rt::TaskSet<void> tasks(co_await asio::this_coro::executor);
    tasks.spawn([]() -> asio::awaitable<void> {
      co_await sleep(1ms);
      throw std::runtime_error("boom");
    }());
    auto ended = co_await tasks.join_next();
    tasks.spawn(sleep(1ms));
    co_await tasks.join_all();  // results dropped, a failure makes no difference
    EXPECT_TRUE(tasks.empty());
    co_return ended;
  }());
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().kind, Kind::Failed);
  EXPECT_EQ(outcome->error().text(), "task failed: boom");
}

TEST(TaskSet, DroppingTheSetAbortsWhatRuns) {
  auto runtime = make_runtime();
  std::atomic<int> alive{0};
  {
    rt::TaskSet<int> tasks(runtime->executor());
    for (int i = 0; i < 8; ++i) {
      tasks.spawn([](std::atomic<int>& alive) -> asio::awaitable<int> {
        Alive a(alive);
        co_return co_await after(1h, 0);
      }(alive));
    }
  }
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (alive.load() != 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(alive.load(), 0);
}

TEST(TaskSet, WaitEndedTakesNothingAsTheLoserOfASelect) {
  auto runtime = make_runtime();
  auto kept = block_on(*runtime, []() -> asio::awaitable<int> {
    rt::TaskSet<int> tasks(co_await asio::this_coro::executor);
    tasks.spawn(after(0ms, 7));
    co_await tasks.wait_ended();
    // Both sides are ready; whichever wins, the ended task stays to be joined.
    for (int i = 0; i < 50; ++i) (void)co_await rt::select_random(tasks.wait_ended(), sleep(0ms));
    auto ended = tasks.try_join_next();
    EXPECT_FALSE(tasks.try_join_next());
    co_return ended ? ended->value() : -1;
  }());
  EXPECT_EQ(kept, 7);
}

// The callback form of wait_ended() as a race's arm, on one thread so that every step is seen in
// order: it wins at once when a task has ended before the race, wins when one ends while the
// race waits, loses to a token without taking the ended task or leaving a waiter behind, and an
// empty set ends ended_waiter() at once but never joinable_waiter().
TEST(TaskSet, TheEndedArmWinsBeforeAndDuringARaceAndTakesNothingWhenItLoses) {
  asio::io_context io(1);
  auto body = [&]() -> asio::awaitable<std::vector<std::string>> {
    namespace arm = rt::arm;
    std::vector<std::string> faults;
    rt::TaskSet<int> tasks(io.get_executor());
    rt::CancellationToken never;
    {
      rt::TaskSet<int> empty(io.get_executor());
      auto first = co_await rt::first_of(rt::Race::Fixed, arm::cancelled(never), empty.ended_waiter());
      if (first.index() != 1) faults.push_back("an empty set did not end ended_waiter()");
      auto joinable = co_await rt::first_of(rt::Race::Fixed, empty.joinable_waiter(), arm::sleep_for(1ms));
      if (joinable.index() != 1) faults.push_back("an empty set ended joinable_waiter()");
    }
    // Ready before: the task ended before the race began.
    tasks.spawn(after(0ms, 1));
    co_await tasks.wait_ended();
    for (int i = 0; i < 20; ++i) {
      auto first = co_await rt::first_of(rt::Race::Fair, tasks.joinable_waiter(), arm::cancelled(never));
      if (first.index() != 0) faults.push_back("a task ended before the race lost");
    }
    // Losing to a token cancelled at the same moment takes nothing: the task is still there.
    rt::CancellationToken cancelled;
    cancelled.cancel();
    auto lost = co_await rt::first_of(rt::Race::Fixed, arm::cancelled(cancelled), tasks.ended_waiter());
    if (lost.index() != 0) faults.push_back("the token did not win");
    auto joined = tasks.try_join_next();
    if (!joined || !*joined || **joined != 1) faults.push_back("the loser took the ended task");
    // Ready during: the race waits, then the task ends.
    tasks.spawn(after(2ms, 2));
    auto during = co_await rt::first_of(rt::Race::Fixed, arm::cancelled(never), tasks.joinable_waiter(),
                                        arm::sleep_for(10s));
    if (during.index() != 1) faults.push_back("a task that ended during the race lost");
    joined = tasks.try_join_next();
    if (!joined || !*joined || **joined != 2) faults.push_back("the ended task was not there to join");
    // A lost wait leaves no registration: a task that ends later finds no waiter to wake, and the
    // next race sees it all the same.
    tasks.spawn(after(5ms, 3));
    auto timed = co_await rt::first_of(rt::Race::Fixed, tasks.joinable_waiter(), arm::sleep_for(0ms));
    if (timed.index() != 1) faults.push_back("the timer lost to a running task");
    auto later = co_await rt::first_of(rt::Race::Fixed, tasks.joinable_waiter(), arm::sleep_for(10s));
    if (later.index() != 0) faults.push_back("the later end was missed");
    co_return faults;
  };
  auto faults = asio::co_spawn(io, body(), asio::use_future);
  io.run();
  const auto found = faults.get();
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

// A race waiting on the arm when its context goes down: the waiting task's frame is destroyed
// unresumed, and neither the set nor the task it waits on is left holding it.
TEST(TaskSet, ARaceOnTheEndedArmGoesWithItsContext) {
  std::atomic<int> alive{0};
  bool resumed = false;
  {
    asio::io_context io(1);
    rt::TaskSet<int> tasks(io.get_executor());
    tasks.spawn(after(1h, 0));
    asio::co_spawn(io, [](rt::TaskSet<int>& tasks, std::atomic<int>& alive, bool& resumed) -> asio::awaitable<void> {
      Alive mark(alive);
      rt::CancellationToken never;
      (void)co_await rt::first_of(rt::Race::Fixed, rt::arm::cancelled(never), tasks.ended_waiter());
      resumed = true;
    }(tasks, alive, resumed), asio::detached);
    io.poll();
    EXPECT_EQ(alive.load(), 1);
  }
  EXPECT_EQ(alive.load(), 0);
  EXPECT_FALSE(resumed);
}

// Tasks spawned from two plain threads at once while a third aborts and a task joins.
TEST(TaskSet, SpawnsFromTwoThreadsWhileAbortingAndJoining) {
  auto runtime = make_runtime();
  rt::TaskSet<int> tasks(runtime->executor());
  std::atomic<int> alive{0};
  constexpr int kPerThread = 200;
  auto spawner = [&](int offset) {
    for (int i = 0; i < kPerThread; ++i) {
      tasks.spawn([](std::atomic<int>& alive, int i) -> asio::awaitable<int> {
        Alive a(alive);
        if (i % 7 == 0) throw std::runtime_error("odd one");
        co_return co_await after(std::chrono::milliseconds(i % 3), i);
      }(alive, offset + i));
    }
  };
  std::thread a(spawner, 0), b(spawner, kPerThread);
  std::thread aborter([&] {
    std::this_thread::sleep_for(1ms);
    tasks.abort_all();
  });
  a.join();
  b.join();
  aborter.join();
  auto counts = block_on(*runtime, [](rt::TaskSet<int>& tasks) -> asio::awaitable<std::array<int, 3>> {
    std::array<int, 3> counts{};
    for (auto ended = co_await tasks.join_next(); ended; ended = co_await tasks.join_next()) {
      if (*ended) {
        ++counts[0];
      } else {
        ++counts[ended->error().kind == Kind::Aborted ? 1 : 2];
      }
    }
    co_return counts;
  }(tasks));
  EXPECT_EQ(counts[0] + counts[1] + counts[2], 2 * kPerThread);
  EXPECT_EQ(alive.load(), 0);
}

}  // namespace common_rt_task_set_test
