// The runtime timer polled like a connection driver polls it.
#include "quic/runtime/runtime/timer.h"

#include <optional>
#include <thread>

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

}  // namespace runtime_timer_test
