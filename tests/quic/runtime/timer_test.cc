// The runtime timer polled like a connection driver polls it.
#include "quic/runtime/runtime/timer.h"

#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "quic/runtime/support.h"

namespace {

using namespace std::chrono_literals;
using quic::runtime::runtime::poll_fn;
using quic::runtime::runtime::Poll;
using quic::runtime::runtime::Timer;
using quic::runtime::runtime::Waker;

class TimerTest : public quic_runtime_test::RuntimeTest {
 protected:
  // Polls the timer until it fires: the time it took and how often it was polled. The first poll
  // may move the deadline and poll again, as a connection driver does.
  std::pair<std::chrono::nanoseconds, int> run(Timer& timer, std::optional<quic::core::Instant> reset = {}) {
    int polls = 0;
    const auto start = adapter_->now();
    await(poll_fn([&](const Waker& w) -> Poll<bool> {
      ++polls;
      if (timer.poll(w)) return true;
      if (polls == 1 && reset) {
        timer.reset(*reset);
        if (timer.poll(w)) return true;
      }
      return quic::runtime::runtime::kPending;
    }));
    return {adapter_->now() - start, polls};
  }
};

TEST_F(TimerTest, ReadyOnceTheDeadlinePassedAndWokenThen) {
  auto timer = adapter_->new_timer(adapter_->now() + 40ms);
  auto [took, polls] = run(timer);
  EXPECT_GE(took, 40ms);
  EXPECT_EQ(polls, 2);  // pending, then woken once at the deadline
  // A deadline in the past needs no wait.
  timer.reset(adapter_->now() - 1ms);
  quic::runtime::runtime::WakeSignal signal;
  EXPECT_TRUE(timer.poll(signal.waker()));
}

TEST_F(TimerTest, AResetMovesTheWakeUpAndTheEarlierOneWakesNobody) {
  auto timer = adapter_->new_timer(adapter_->now() + 20ms);
  const auto later = adapter_->now() + 150ms;
  auto [took, polls] = run(timer, later);
  EXPECT_GE(took, 140ms);
  EXPECT_EQ(polls, 2);  // pending (waiting for the moved deadline), then woken once at 150 ms
  EXPECT_EQ(timer.deadline(), later);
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

}  // namespace
