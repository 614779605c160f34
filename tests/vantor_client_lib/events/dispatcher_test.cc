// The events channel: queueing never waits, a full lane drops and counts, callbacks run one at a
// time in queue order with the events ahead of the diagnostics, a flood of diagnostics costs no
// event its place and its drops are logged once a second, a callback that throws is counted and
// the next still runs, and the notify callback combines the handlers' answers.
#include "vantor_client_lib/events/dispatcher.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/log.h"
#include "common/rt/runtime.h"
#include "support/test_clock.h"
#include "vantor_client_lib/events/callbacks.h"
#include "vantor_client_lib/network/manager_fixture.h"

namespace events_dispatcher_test {

using namespace std::chrono_literals;
namespace events = vantor_client_lib::events;
using manager_fixture::RecordingHandler;

struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false, open = false;
  void enter_and_wait() {
    std::unique_lock lock(mutex);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  bool wait_entered() {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 10s, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

// Polls `condition` for 10 s at most.
bool eventually(const std::function<bool()>& condition) {
  for (int tries = 0; tries < 1'000; ++tries) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

class DispatcherTest : public ::testing::Test {
 protected:
  ~DispatcherTest() override { runtime_->shutdown(5s); }
  std::unique_ptr<common::rt::Runtime> runtime_ =
      common::rt::Runtime::create({.name = "events-test", .worker_threads = 2, .blocking_threads = 4}).value();
};

TEST_F(DispatcherTest, BlockedHandlerFullChannelDropsAndCountsThenAllRunInOrder) {
  auto queue = events::dispatcher::start(runtime_->executor(), runtime_->blocking_executor());
  Gate gate;
  std::mutex mutex;
  std::vector<int> ran;
  std::atomic<int> running{0}, most{0};
  auto step = [&](int i) {
    return [&, i] {
      const int now = ++running;
      most = std::max(most.load(), now);
      {
        std::lock_guard lock(mutex);
        ran.push_back(i);
      }
      --running;
    };
  };
  ASSERT_TRUE(queue.enqueue([&] { gate.enter_and_wait(); }));
  ASSERT_TRUE(gate.wait_entered());  // the dispatcher has taken it: the channel is empty again
  for (int i = 0; i < 4'096; ++i) ASSERT_TRUE(queue.enqueue(step(i))) << i;
  for (std::uint64_t extra = 1; extra <= 3; ++extra) {
    EXPECT_FALSE(queue.enqueue(step(-1)));
    EXPECT_EQ(queue.statistics()->discarded.load(), extra);
  }
  gate.release();
  for (int tries = 0; tries < 1'000; ++tries) {
    {
      std::lock_guard lock(mutex);
      if (ran.size() == 4'096) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lock(mutex);
  ASSERT_EQ(ran.size(), 4'096u);
  for (int i = 0; i < 4'096; ++i) ASSERT_EQ(ran[i], i);
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(queue.statistics()->failed.load(), 0u);
}

// The application is stuck in a callback while diagnostics pour in: they fill their own lane and
// the rest are dropped and counted, while every event still finds room (its lane keeps its own
// bound); once the application is back, the events run first, then the diagnostics, each lane in
// its order.
TEST_F(DispatcherTest, AFloodOfDiagnosticsFillsOnlyItsOwnLaneAndTheEventsRunFirst) {
  auto queue = events::dispatcher::start(runtime_->executor(), runtime_->blocking_executor(),
                                         {.events_capacity = 4, .diagnostics_capacity = 4});
  Gate gate;
  std::mutex mutex;
  std::vector<std::string> ran;
  auto step = [&](std::string name) {
    return [&, name] {
      std::lock_guard lock(mutex);
      ran.push_back(name);
    };
  };
  ASSERT_TRUE(queue.enqueue([&] { gate.enter_and_wait(); }));
  ASSERT_TRUE(gate.wait_entered());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(queue.enqueue_diagnostic(step("d" + std::to_string(i))));
  for (int i = 0; i < 1'000; ++i) ASSERT_FALSE(queue.enqueue_diagnostic(step("dropped")));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(queue.enqueue(step("e" + std::to_string(i)))) << i;
  EXPECT_FALSE(queue.enqueue(step("over")));
  EXPECT_EQ(queue.statistics()->diagnostics_dropped.load(), 1'000u);
  EXPECT_EQ(queue.statistics()->discarded.load(), 1u);
  gate.release();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return ran.size() == 8;
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(ran, (std::vector<std::string>{"e0", "e1", "e2", "e3", "d0", "d1", "d2", "d3"}));
}

// The drops are told in one warning a second at most: the first at once, those of a second
// flood within that second when the second has passed (the flood has ended: nothing else comes to
// bring them), and those not yet told when the dispatcher ends.
TEST_F(DispatcherTest, TheDroppedDiagnosticsAreLoggedOnceASecondAndNoneGoesUntold) {
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::install(*common::log::Filter::parse("off,vantor_client_lib::events=warn"), {sink});
  struct Uninstall {
    ~Uninstall() { common::log::install(*common::log::Filter::parse("off"), {}); }
  } uninstall;
  const auto told = [&] {
    std::vector<std::string> lines;
    for (const auto& r : sink->records())
      lines.push_back(r.message + " dropped=" + *r.field("dropped") + " total=" + *r.field("dropped_total"));
    return lines;
  };
  const auto line = [](int dropped, int total) {
    return "Diagnostics dropped: their lane was full dropped=" + std::to_string(dropped) + " total=" + std::to_string(total);
  };
  auto clock = std::make_shared<support::TestClock>();
  const auto start = clock->now();
  auto handler = std::make_shared<RecordingHandler>();
  std::size_t lines = 0;
  std::optional<events::EventsQueue> queue = events::dispatcher::start(
      runtime_->executor(), runtime_->blocking_executor(), {.diagnostics_capacity = 2, .clock = clock});
  // Holds the dispatcher while the lane fills and `dropped` more are refused, then lets it run the
  // two that were queued.
  const auto flood = [&](int dropped) {
    Gate gate;
    ASSERT_TRUE(queue->enqueue([&] { gate.enter_and_wait(); }));
    ASSERT_TRUE(gate.wait_entered());
    for (int i = 0; i < 2 + dropped; ++i) queue->enqueue_diagnostic(events::callbacks::diagnostic(handler, "x"));
    gate.release();
    lines += 2;
    ASSERT_TRUE(handler->wait_for(lines));
  };
  flood(3);
  ASSERT_TRUE(eventually([&] { return sink->records().size() == 1; }));
  EXPECT_EQ(told(), std::vector<std::string>{line(3, 3)});

  flood(5);  // within the same second: held back until it has passed
  ASSERT_TRUE(clock->wait_for_sleeper(start + 1s));
  EXPECT_EQ(told().size(), 1u);
  clock->advance(1s);
  ASSERT_TRUE(eventually([&] { return sink->records().size() == 2; }));
  EXPECT_EQ(told()[1], line(5, 8));

  flood(2);
  ASSERT_TRUE(clock->wait_for_sleeper(start + 2s));
  queue.reset();  // the dispatcher ends before the second has passed, and tells them
  ASSERT_TRUE(eventually([&] { return sink->records().size() == 3; }));
  EXPECT_EQ(told()[2], line(2, 10));
}

TEST_F(DispatcherTest, AThrowingCallbackIsCountedAndTheNextStillRuns) {
  auto queue = events::dispatcher::start(runtime_->executor(), runtime_->blocking_executor());
  auto handler = std::make_shared<RecordingHandler>();
  queue.enqueue([] { throw std::runtime_error("handler failed"); });
  queue.enqueue(events::callbacks::diagnostic(handler, "after"));
  ASSERT_TRUE(handler->wait_for(1));
  EXPECT_EQ(handler->lines(), std::vector<std::string>{"diag:after"});
  EXPECT_EQ(queue.statistics()->failed.load(), 1u);
}

TEST_F(DispatcherTest, NotifyAsksEveryHandlerInOrderAndAnswersWhetherAnyTookIt) {
  auto queue = events::dispatcher::start(runtime_->executor(), runtime_->blocking_executor());
  for (int taker = -1; taker < 3; ++taker) {
    std::vector<std::shared_ptr<RecordingHandler>> handlers(3);
    events::callbacks::Handlers all;
    for (int i = 0; i < 3; ++i) {
      handlers[i] = std::make_shared<RecordingHandler>();
      handlers[i]->answer = i == taker;
      all.push_back(handlers[i]);
    }
    auto [reply, answer] = common::rt::oneshot::channel<bool>();
    ASSERT_TRUE(queue.enqueue(
        events::callbacks::notify(all, events::Notification{.content = std::string("SIGNAL:x"), .sender = "s"}, std::move(reply))));
    auto got = boost::asio::co_spawn(runtime_->executor(), answer.receive(), boost::asio::use_future);
    ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(got.get().value(), taker >= 0) << taker;
    for (auto& h : handlers) EXPECT_EQ(h->lines(), std::vector<std::string>{"notify:s"});  // none skipped
  }
}

TEST_F(DispatcherTest, TheDispatcherEndsWithTheLastProducerAfterRunningWhatWasQueued) {
  auto handler = std::make_shared<RecordingHandler>();
  {
    auto queue = events::dispatcher::start(runtime_->executor(), runtime_->blocking_executor());
    queue.enqueue(events::callbacks::connectivity(handler));
    queue.enqueue(events::callbacks::message_status(handler, "m1", 2));
  }
  ASSERT_TRUE(handler->wait_for(3));
  EXPECT_EQ(handler->lines(), (std::vector<std::string>{"event:0", "connectivity", "status:m1:2"}));
}

}  // namespace events_dispatcher_test
