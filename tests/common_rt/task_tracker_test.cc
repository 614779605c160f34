// The task tracker: a close refuses later spawns, the wait ends only once every counted task has
// ended by itself, and spawns racing the close are either counted and waited for or never run.
#include "common/rt/task_tracker.h"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/rt/notify.h"
#include "common_rt/support.h"

namespace common_rt_task_tracker_test {
namespace asio = boost::asio;
namespace rt = common::rt;
using namespace std::chrono_literals;
using namespace common_rt_test;

TEST(TaskTracker, WaitEndsOnlyWhenClosedAndTheLastTaskEndedByItself) {
  auto runtime = make_runtime();
  rt::TaskTracker tracker(runtime->executor());
  rt::Notify release;
  std::atomic<bool> quick{false}, stubborn{false};
  ASSERT_TRUE(tracker.spawn([](std::atomic<bool>& done) -> asio::awaitable<void> {
    done = true;
    co_return;
  }(quick)));
  // Cancellation of its wait is never asked: only the release ends it.
  ASSERT_TRUE(tracker.spawn([](rt::Notify& n, std::atomic<bool>& done) -> asio::awaitable<void> {
    co_await n.notified();
    done = true;
  }(release, stubborn)));
  ASSERT_TRUE(tracker.spawn([]() -> asio::awaitable<void> {
    throw std::runtime_error("ends with an error");
    co_return;
  }()));
  for (int i = 0; i < 500 && tracker.size() > 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(quick);
  EXPECT_EQ(tracker.size(), 1u) << "the failed task counts as ended";

  auto waited = asio::co_spawn(runtime->executor(), tracker.wait(), asio::use_future);
  EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout) << "not closed: empty or not, no end";
  tracker.close();
  tracker.close();
  EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout) << "the stubborn task still runs";
  std::atomic<bool> late{false};
  EXPECT_FALSE(tracker.spawn([](std::atomic<bool>& ran) -> asio::awaitable<void> {
    ran = true;
    co_return;
  }(late)));
  release.notify_one();
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  waited.get();
  EXPECT_TRUE(stubborn);
  EXPECT_EQ(tracker.size(), 0u);
  EXPECT_FALSE(late) << "refused after the close: never started";
  block_on(*runtime, tracker.wait());  // closed and empty: a second wait ends at once
}

// Four threads spawn while a fifth closes and waits: every accepted task has ended when the wait
// ends, every refused one never ran.
TEST(TaskTracker, SpawnsRacingTheCloseAreWaitedForOrNeverRun) {
  auto runtime = make_runtime();
  for (int round = 0; round < 20; ++round) {
    rt::TaskTracker tracker(runtime->executor());
    std::atomic<int> accepted{0}, ended{0}, ran{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> spawners;
    for (int t = 0; t < 4; ++t) {
      spawners.emplace_back([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 50; ++i) {
          auto task = [](std::atomic<int>& ran, std::atomic<int>& ended) -> asio::awaitable<void> {
            ++ran;
            for (int k = 0; k < 3; ++k) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            ++ended;
          }(ran, ended);
          if (tracker.spawn(std::move(task))) ++accepted;
        }
      });
    }
    go = true;
    std::this_thread::yield();
    tracker.close();
    block_on(*runtime, tracker.wait());
    const int ended_at_wait = ended;
    for (auto& s : spawners) s.join();
    EXPECT_EQ(ended_at_wait, accepted.load()) << "round " << round;
    EXPECT_EQ(ran.load(), accepted.load()) << "a refused task ran, round " << round;
    EXPECT_EQ(tracker.size(), 0u);
  }
}

}  // namespace common_rt_task_tracker_test
