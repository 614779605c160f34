// The events channel: queueing never waits, a full channel drops and counts, callbacks run one
// at a time in queue order, a callback that throws is counted and the next still runs, and the
// notify callback combines the handlers' answers.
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

#include "common/rt/runtime.h"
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
