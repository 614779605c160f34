#include "common/rt/select.h"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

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
#include "common_rt/support.h"

namespace common_rt_select_test {
namespace asio = boost::asio;
namespace rt = common::rt;
using namespace std::chrono_literals;

using namespace common_rt_test;

asio::awaitable<int> ready(int v) { co_return v; }

template <typename T>
asio::awaitable<void> discard(asio::awaitable<T> task) {
  (void)co_await std::move(task);
}

TEST(SelectRandom, NeitherSideStarvesWhenBothAreReady) {
  auto runtime = make_runtime();
  auto wins = block_on(*runtime, []() -> asio::awaitable<std::array<int, 4>> {
    std::array<int, 4> wins{};
    for (int i = 0; i < 400; ++i) {
      auto first = co_await rt::select_random(ready(0), ready(1));
      ++wins[first.index()];
    }
    // In a fixed order the side started first always wins: the coin is what shares the wins.
    for (int i = 0; i < 20; ++i) {
      wins[2] += (co_await rt::select_detail::select_ordered(ready(0), ready(1), false)).index() == 0;
      wins[3] += (co_await rt::select_detail::select_ordered(ready(0), ready(1), true)).index() == 1;
    }
    co_return wins;
  }());
  EXPECT_GT(wins[0], 100);
  EXPECT_GT(wins[1], 100);
  EXPECT_EQ(wins[2], 20);
  EXPECT_EQ(wins[3], 20);
}

TEST(SelectRandom, TheLoserIsAbortedAndItsFramesGoBeforeTheResult) {
  auto runtime = make_runtime();
  std::atomic<int> alive{0};
  auto [index, value, elapsed] = block_on(*runtime, [](std::atomic<int>& alive) -> asio::awaitable<std::tuple<std::size_t, int, std::chrono::steady_clock::duration>> {
    const auto start = std::chrono::steady_clock::now();
    rt::Notify never;
    auto first = co_await rt::select_random(
        [](std::atomic<int>& alive, rt::Notify& never) -> asio::awaitable<void> {
          struct Alive {
            std::atomic<int>& n;
            explicit Alive(std::atomic<int>& n) : n(n) { ++n; }
            ~Alive() { --n; }
          } a(alive);
          co_await never.notified();
        }(alive, never),
        [] () -> asio::awaitable<int> {
          co_await sleep(20ms);
          co_return 42;
        }());
    EXPECT_EQ(alive.load(), 0) << "the loser has ended before the select returns";
    co_return std::tuple{first.index(), first.index() == 1 ? std::get<1>(first) : -1,
                         std::chrono::steady_clock::now() - start};
  }(alive));
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(value, 42);
  EXPECT_LT(elapsed, 2s);
}

TEST(SelectRandom, TheWinnersExceptionIsThrown) {
  auto runtime = make_runtime();
  auto text = block_on(*runtime, []() -> asio::awaitable<std::string> {
    try {
      (void)co_await rt::select_random(sleep(1h), []() -> asio::awaitable<int> {
        co_await sleep(1ms);
        throw std::runtime_error("broken side");
      }());
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "nothing thrown";
  }());
  EXPECT_EQ(text, "broken side");
}

// Many selects at once on a four-thread runtime, each between a wait that a plain thread fires
// and a timer due at about the same moment: every select ends once, on one side or the other.
TEST(SelectRandom, ConcurrentSelectsRacingAnOutsideNotification) {
  auto runtime = make_runtime();
  constexpr int kSelects = 64;
  std::vector<std::unique_ptr<rt::Notify>> notifies;
  for (int i = 0; i < kSelects; ++i) notifies.push_back(std::make_unique<rt::Notify>());
  std::atomic<int> ended{0};
  std::vector<std::future<void>> done;
  for (int i = 0; i < kSelects; ++i) {
    done.push_back(asio::co_spawn(runtime->executor(), [](rt::Notify& n, std::atomic<int>& ended) -> asio::awaitable<void> {
      (void)co_await rt::select_random(n.notified(), sleep(1ms));
      ++ended;
    }(*notifies[i], ended), asio::use_future));
  }
  std::thread firer([&] {
    std::this_thread::sleep_for(1ms);
    for (auto& n : notifies) n->notify_one();
  });
  for (auto& f : done) ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  firer.join();
  EXPECT_EQ(ended.load(), kSelects);
}

TEST(SelectBiased, TheFirstArmWinsWheneverItIsReady) {
  auto runtime = make_runtime();
  auto wins = block_on(*runtime, []() -> asio::awaitable<std::array<int, 2>> {
    std::array<int, 2> wins{};
    for (int i = 0; i < 300; ++i) ++wins[(co_await rt::select_biased(ready(0), ready(1))).index()];
    // The first arm waits: the second wins, and the first is aborted.
    rt::Notify never;
    auto second = co_await rt::select_biased(never.notified(), ready(7));
    EXPECT_EQ(second.index(), 1u);
    EXPECT_EQ(std::get<1>(second), 7);
    co_return wins;
  }());
  EXPECT_EQ(wins[0], 300);
  EXPECT_EQ(wins[1], 0);
}

// A loop whose arms are always ready still lets another task of its thread run: each select
// spends a unit of the thread's budget and, once it is gone, yields to the executor, also where
// nothing else in the loop would suspend (the budget alone, below).
TEST(SelectBiased, AnAlwaysReadyLoopYieldsWithinItsBudget) {
  for (const bool budget_alone : {false, true}) {
    SCOPED_TRACE(budget_alone ? "the budget alone" : "the select");
    const int seen_at = steps_until_another_task_ran([budget_alone]() -> asio::awaitable<void> {
      if (budget_alone) {
        co_await rt::select_detail::consume_budget();
      } else {
        (void)co_await rt::select_biased(ready(0), ready(1));
      }
    });
    EXPECT_GE(seen_at, 0);
    EXPECT_LE(seen_at, 128) << "the budget holds 128 selects";
  }
}

// A loser that only waits (a Notify, a steady sleep, a token, a channel, a select of such) ends
// without being resumed: no abort unwinds through its frames, which are gone before the result.
// The task of a deadline is another matter: it may hold what it took, so its abort reaches it.
TEST(SelectRandom, AWaitingLoserEndsWithoutUnwindingAndADeadlinesTaskIsStillAborted) {
  auto runtime = make_runtime();
  auto counts = std::make_shared<LoserCounts>();
  auto result = block_on(*runtime, [](std::shared_ptr<LoserCounts> c) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> faults;
    EndlessWaits w;
    for (int round = 0; round < 50; ++round) {
      // Each kind of wait, then a select of two.
      for (int kind = 0; kind <= EndlessWaits::kKinds; ++kind) {
        auto wait = kind < EndlessWaits::kKinds ? w.wait(kind) : discard(rt::select_biased(w.wait(0), w.wait(3)));
        auto loser = watched(c, std::move(wait));
        auto winner = ready(5);
        const int unwound_before = c->unwound.load();
        auto first = co_await rt::select_random(std::move(loser), std::move(winner));
        if (first.index() != 1 || c->alive.load() != 0) faults.push_back("select, kind " + std::to_string(kind));
        if (c->unwound.load() != unwound_before) faults.push_back("select unwound, kind " + std::to_string(kind));
        // The same wait as a deadline's timer, nested in a select's arm.
        auto timer = watched(c, w.wait(1));
        auto timed = rt::with_timer(ready(6), std::move(timer));
        auto other = w.wait(0);
        const int unwound_timer = c->unwound.load();
        auto outer = co_await rt::select_biased(std::move(timed), std::move(other));
        if (c->unwound.load() != unwound_timer) faults.push_back("deadline timer unwound");
        if (outer.index() != 0 || !std::get<0>(outer) || *std::get<0>(outer) != 6 || c->alive.load() != 0)
          faults.push_back("deadline timer");
      }
    }
    if (c->unwound.load() != 0) faults.push_back("unwound " + std::to_string(c->unwound.load()));
    // A deadline's task that waits: aborted, its abort passes through it, and the deadline tells.
    auto task = watched(c, w.wait(0));
    auto soon = w.steady->sleep_until(w.steady->now() + 1ms);
    auto elapsed = co_await rt::with_timer(std::move(task), std::move(soon));
    if (elapsed || c->unwound.load() != 1 || c->alive.load() != 0) faults.push_back("task not aborted");
    co_return faults;
  }(counts));
  EXPECT_TRUE(result.empty()) << ::testing::PrintToString(result);
}

// A loser that only ever yields its cooperative budget: the winner's abort always finds it in
// a yield, which lets it go unresumed as a wait would, with no exception through its frames.
TEST(SelectRandom, ALoserInItsBudgetYieldEndsWithoutUnwinding) {
  auto runtime = make_runtime();
  auto unwound = std::make_shared<std::atomic<int>>(0);
  auto result = block_on(*runtime, [](std::shared_ptr<std::atomic<int>> unwound) -> asio::awaitable<int> {
    auto clock = rt::Clock::steady();
    int lost = 0;
    for (int round = 0; round < 20; ++round) {
      auto spinner = [](std::shared_ptr<std::atomic<int>> unwound) -> asio::awaitable<void> {
        try {
          for (;;) co_await rt::select_detail::consume_budget();
        } catch (...) {
          ++*unwound;
          throw;
        }
      }(unwound);
      auto first = co_await rt::select_random(std::move(spinner), clock->sleep_until(clock->now() + 2ms));
      if (first.index() != 1) ++lost;
    }
    co_return lost;
  }(unwound));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(unwound->load(), 0);
}

}  // namespace common_rt_select_test
