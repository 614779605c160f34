// The runtime timer polled like a connection driver polls it.
#include "quic/runtime/runtime/timer.h"

#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "quic/runtime/support.h"

namespace runtime_timer_test {

using namespace std::chrono_literals;
using quic::runtime::runtime::poll_fn;
using quic::runtime::runtime::Poll;
using quic::runtime::runtime::Timer;
using quic::runtime::runtime::Waker;

class TimerTest : public quic_runtime_test::RuntimeTest {
 protected:
  // Polls the timer until it fires; how often it was polled. The first poll may move the
  // deadline and poll again, as a connection driver does.
  int run(Timer& timer, std::optional<quic::core::Duration> reset = {}) {
    int polls = 0;
    await(poll_fn([&](const Waker& w) -> Poll<bool> {
      ++polls;
      if (timer.poll(w)) return true;
      if (polls == 1 && reset) {
        timer.reset(adapter_->now() + *reset);
        if (timer.poll(w)) return true;
      }
      return quic::runtime::runtime::kPending;
    }));
    return polls;
  }

  // Arms a timer, holds this worker until its deadline so that the wait completes on the other
  // worker, then resets it to each of `later` past that deadline in turn, 200 times with the
  // resets landing near the old deadline: the owner must be woken at the last deadline set, not
  // early and not at an earlier one the completion saw.
  void reset_as_the_wait_completes(std::vector<quic::core::Duration> later) {
    for (int round = 0; round < 200; ++round) {
      std::optional<Timer> timer;
      quic::core::Instant first{};
      await(poll_fn([&](const Waker& w) -> Poll<bool> {
        if (!timer) {
          first = adapter_->now() + std::chrono::microseconds(300 + (round % 20) * 20);
          timer.emplace(adapter_->new_timer(first));
          if (!timer->poll(w)) {
            while (adapter_->now() < first) {
            }
          }
          for (std::size_t i = 0; i < later.size(); ++i) {
            if (i > 0 && round % 2 == 1) std::this_thread::yield();
            timer->reset(first + later[i]);
          }
        }
        if (timer->poll(w)) return true;
        return quic::runtime::runtime::kPending;
      }));
      EXPECT_GE(adapter_->now(), first + later.back()) << "round " << round;
      EXPECT_LT(adapter_->now(), first + 30s) << "round " << round;
      if (HasFailure()) break;
    }
  }
};

TEST_F(TimerTest, ReadyOnceTheDeadlinePassedAndWokenThen) {
  const auto start = adapter_->now();
  auto timer = adapter_->new_timer(start + 300ms);
  EXPECT_EQ(run(timer), 2);  // pending, then woken once at the deadline
  EXPECT_GE(adapter_->now() - start, 300ms);
  // A deadline in the past needs no wait.
  timer.reset(adapter_->now() - 1ms);
  quic::runtime::runtime::WakeSignal signal;
  EXPECT_TRUE(timer.poll(signal.waker()));
}

TEST_F(TimerTest, AResetMovesTheWakeUpAndTheEarlierOneWakesNobody) {
  // The reset cancels the wait for the first deadline; that cancelled wait must not wake the task.
  const auto start = adapter_->now();
  auto timer = adapter_->new_timer(start + 10s);
  EXPECT_EQ(run(timer, 150ms), 2);  // pending for the moved deadline, woken once then
  EXPECT_GE(adapter_->now() - start, 150ms);
  EXPECT_LT(timer.deadline(), start + 10s);
}

// A reset to the same or a later deadline while a wait is pending keeps that wait, which waits
// on for the new deadline: the waker is woken once, when the new deadline has passed, never at
// the old one.
TEST_F(TimerTest, AResetToTheSameOrALaterDeadlineKeepsThePendingWaitAndWakesOnlyAtTheNewOne) {
  for (const auto later : {0ms, 120ms}) {
    const auto start = adapter_->now();
    auto timer = adapter_->new_timer(start + 60ms);
    int polls = 0;
    await(poll_fn([&](const Waker& w) -> Poll<bool> {
      ++polls;
      if (timer.poll(w)) return true;
      if (polls == 1) timer.reset(start + 60ms + later);
      return quic::runtime::runtime::kPending;
    }));
    EXPECT_GE(adapter_->now() - start, 60ms + later);
    EXPECT_EQ(polls, 2) << "later by " << later.count() << " ms";
  }
}

// A reset that pushes the deadline back at the moment the pending wait completes on another
// worker still ends in a wake-up at the new deadline: the completion wakes the waker, and the
// next poll waits again. Many times, each reset landing near the old deadline.
TEST_F(TimerTest, AResetPushingTheDeadlineBackAsTheWaitCompletesStillWakesAtTheNewOne) {
  reset_as_the_wait_completes({2ms});
}

// The wait's completion, on the other worker, may be waiting again for a later deadline just as
// the owner moves the deadline back and then forward again: the owner is still woken at the
// deadline it set last, not at the later one the completion saw. Many times, each pair of resets
// landing near the first deadline.
TEST_F(TimerTest, ResetsLaterThenEarlierAsTheWaitCompletesWakeAtTheLastDeadline) {
  reset_as_the_wait_completes({60s, 2ms});
}

TEST_F(TimerTest, ADroppedTimerWakesNobody) {
  quic::runtime::runtime::WakeSignal signal;
  {
    auto timer = adapter_->new_timer(adapter_->now() + 20ms);
    EXPECT_FALSE(timer.poll(signal.waker()));
  }
  auto armed = signal.arm();
  std::this_thread::sleep_for(60ms);
  EXPECT_FALSE(armed.notified());
}

// On the thread of a one-thread context (a connection's shard), a deadline pushed back when the
// pending wait is near its end, with no move for a while, moves the wait itself: the context runs
// nothing at the old deadline, and the owner is woken once, at the new one. Kept at the old
// moment, the wait would end there and wait again, a wake of the sleeping thread for nothing.
// Counted in handlers run, so a slow machine cannot hide the extra one.
TEST(TimerOnAShard, ADeadlinePushedBackNearTheWaitsEndRunsNothingAtTheOldOne) {
  boost::asio::io_context shard(1);
  quic::runtime::runtime::WakeSignal signal;
  auto armed = signal.arm();
  std::optional<Timer> timer;
  const auto start = std::chrono::time_point_cast<quic::core::Duration>(std::chrono::steady_clock::now());
  boost::asio::steady_timer later_move(shard, start + 20ms);
  boost::asio::post(shard, [&] {
    timer.emplace(shard.get_executor(), start + 40ms);
    EXPECT_FALSE(timer->poll(signal.waker()));
    timer->reset(start + 150ms);  // at once after the first: the wait stays
    EXPECT_FALSE(timer->poll(signal.waker()));
  });
  later_move.async_wait([&](const boost::system::error_code&) {
    timer->reset(start + 160ms);
    EXPECT_FALSE(timer->poll(signal.waker()));
  });
  ASSERT_EQ(shard.run_one(), 1u);  // the post
  ASSERT_EQ(shard.run_one(), 1u);  // the later move, near the wait's end
  shard.poll();                    // the moved wait's cancelled completion, ready at once
  std::size_t handlers = 0;
  while (!armed.notified() && handlers < 10) handlers += shard.run_one();
  EXPECT_EQ(handlers, 1u) << "a handler ran before the deadline";
  EXPECT_TRUE(armed.notified());
  EXPECT_GE(std::chrono::steady_clock::now(), start + 160ms);
  timer.reset();
}

}  // namespace runtime_timer_test
