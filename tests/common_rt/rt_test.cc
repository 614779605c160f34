#include <dirent.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/rt/cancellation.h"
#include "common/rt/channel.h"
#include "common/rt/deadline.h"
#include "common/rt/notify.h"
#include "common/rt/oneshot.h"
#include "common/rt/runtime.h"

namespace {
namespace asio = boost::asio;
namespace rt = common::rt;
using namespace std::chrono_literals;

std::unique_ptr<rt::Runtime> make_runtime(std::string name = "rt-test", std::size_t workers = 4) {
  auto r = rt::Runtime::create({.name = std::move(name), .worker_threads = workers, .blocking_threads = 2});
  EXPECT_TRUE(r) << r.error();
  return std::move(*r);
}

template <typename T>
T block_on(rt::Runtime& runtime, asio::awaitable<T> task) {
  auto f = asio::co_spawn(runtime.executor(), std::move(task), asio::use_future);
  EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
  return f.get();
}

std::multiset<std::string> thread_names() {
  std::multiset<std::string> names;
  DIR* dir = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  ::closedir(dir);
  return names;
}

TEST(Runtime, NamedWorkersAndBlockingPool) {
  auto runtime = make_runtime("rt-named", 3);
  auto names = thread_names();
  EXPECT_EQ(names.count("rt-named"), 3u);
  EXPECT_EQ(names.count("rt-named-blk"), 2u);

  auto on_worker = block_on(*runtime, []() -> asio::awaitable<std::string> {
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    co_return std::string(name);
  }());
  EXPECT_EQ(on_worker, "rt-named");
  auto on_pool = block_on(*runtime, [](rt::Runtime& r) -> asio::awaitable<std::string> {
    auto got = co_await r.spawn_blocking([] {
      char name[16] = {};
      ::pthread_getname_np(::pthread_self(), name, sizeof name);
      return std::string(name);
    });
    co_return got.value_or("dropped");
  }(*runtime));
  EXPECT_EQ(on_pool, "rt-named-blk");
  EXPECT_TRUE(runtime->shutdown(5s));
  EXPECT_EQ(thread_names().count("rt-named"), 0u);
}

TEST(Runtime, ShutdownDestroysPendingTasksAndBoundsAStuckThread) {
  auto runtime = make_runtime("rt-stuck", 2);
  std::atomic<bool> release{false};
  std::atomic<bool> started{false};
  // A task that never returns and one that blocks its thread.
  rt::Notify never;
  asio::co_spawn(runtime->executor(), never.notified(), asio::detached);
  asio::post(runtime->executor(), [&] {
    started = true;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  while (!started) std::this_thread::sleep_for(1ms);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(runtime->shutdown(200ms));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 3s);
  runtime.reset();  // the stuck thread keeps the state alive
  release = true;
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(thread_names().count("rt-stuck"), 0u);
}

TEST(CancellationToken, ChildrenFollowTheirParentOnly) {
  rt::CancellationToken parent;
  auto child = parent.child();
  auto grandchild = child.child();
  auto other = parent.child();
  other.cancel();
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());
  parent.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_TRUE(parent.child().is_cancelled()) << "a child of a cancelled token starts cancelled";
}

TEST(CancellationToken, WaitersOnManyThreadsAllWake) {
  auto runtime = make_runtime();
  rt::CancellationToken token;
  std::atomic<int> woken{0};
  constexpr int kWaiters = 64;
  std::vector<std::future<void>> done;
  for (int i = 0; i < kWaiters; ++i) {
    done.push_back(asio::co_spawn(runtime->executor(), [](rt::CancellationToken t, std::atomic<int>& n) -> asio::awaitable<void> {
      co_await t.child().cancelled();
      ++n;
    }(token, woken), asio::use_future));
  }
  std::thread canceller([&] { token.cancel(); });
  for (auto& f : done) ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  canceller.join();
  EXPECT_EQ(woken, kWaiters);
  // Waiting on an already cancelled token completes at once.
  block_on(*runtime, token.cancelled());
}

TEST(Notify, RegisteredWaiterKeepsANotificationThatCameBeforeTheWait) {
  auto runtime = make_runtime();
  rt::Notify notify;
  auto waiter = notify.waiter();
  notify.notify_waiters();
  EXPECT_TRUE(waiter.notified());
  block_on(*runtime, waiter.wait());
  // notify_waiters stores nothing for later waiters; notify_one stores one permit.
  auto late = notify.waiter();
  EXPECT_FALSE(late.notified());
  notify.notify_one();
  notify.notify_one();
  EXPECT_TRUE(late.notified());
  block_on(*runtime, late.wait());
  block_on(*runtime, notify.notified());  // the second notify_one left a permit
  auto r = block_on(*runtime, rt::with_deadline(notify.notified(), 20ms));
  EXPECT_FALSE(r) << "no permit left";
}

TEST(Notify, NotifyOneReachingADroppedWaiterPassesOn) {
  auto runtime = make_runtime();
  rt::Notify notify;
  auto second = std::make_unique<rt::Notify::Waiter>(notify.waiter());
  auto first = notify.waiter();
  {
    auto dropped = std::move(*second);
    second.reset();
    notify.notify_one();  // reaches `dropped`, the oldest
    EXPECT_TRUE(dropped.notified());
  }
  EXPECT_TRUE(first.notified());
  block_on(*runtime, first.wait());
}

TEST(Deadline, AbortsAWaitAndPassesAResult) {
  auto runtime = make_runtime();
  rt::Notify never;
  auto t0 = std::chrono::steady_clock::now();
  auto timed_out = block_on(*runtime, rt::with_deadline(never.notified(), 30ms));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().text(), "deadline elapsed");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);

  auto value = block_on(*runtime, rt::with_deadline([]() -> asio::awaitable<int> { co_return 7; }(), 10s));
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 7);

  rt::CancellationToken token;
  std::thread([token] {
    std::this_thread::sleep_for(10ms);
    token.cancel();
  }).detach();
  auto cancelled = block_on(*runtime, rt::until_cancelled(never.notified(), token));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), "cancelled");
  EXPECT_FALSE(block_on(*runtime, rt::sleep_unless_cancelled(10s, token)));
  EXPECT_TRUE(block_on(*runtime, rt::sleep_unless_cancelled(1ms, rt::CancellationToken())));
}

TEST(Channel, BoundedTrySendRefusesWhenFullOrClosed) {
  auto [tx, rx] = rt::bounded_channel<std::string>(1);
  EXPECT_TRUE(tx.try_send("a"));
  auto full = tx.try_send("b");
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().full());
  EXPECT_EQ(full.error().value, "b");
  EXPECT_EQ(rx.try_receive(), "a");
  EXPECT_EQ(rx.try_receive(), std::nullopt);
  rx.close();
  auto closed = tx.try_send("c");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().closed());
  EXPECT_EQ(closed.error().value, "c");
}

TEST(Channel, ReceiverDrainsThenSeesTheLastSenderGo) {
  auto runtime = make_runtime();
  auto [tx, rx] = rt::unbounded_channel<int>();
  {
    auto copy = tx;
    EXPECT_TRUE(copy.send(1));
    EXPECT_TRUE(tx.send(2));
    auto gone = std::move(tx);
  }
  EXPECT_EQ(block_on(*runtime, rx.receive()), 1);
  EXPECT_EQ(block_on(*runtime, rx.receive()), 2);
  EXPECT_EQ(block_on(*runtime, rx.receive()), std::nullopt);
}

TEST(Channel, ManyProducersThroughABoundedChannelLoseNothing) {
  auto runtime = make_runtime();
  auto [tx, rx] = rt::bounded_channel<int>(8);
  constexpr int kProducers = 4, kEach = 5000;
  std::vector<std::future<void>> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(asio::co_spawn(runtime->executor(), [](rt::BoundedSender<int> s) -> asio::awaitable<void> {
      for (int i = 1; i <= kEach; ++i) {
        auto sent = co_await s.send(i);
        if (!sent) co_return;
      }
    }(tx), asio::use_future));
  }
  { auto drop = std::move(tx); }
  auto sum = block_on(*runtime, [](rt::Receiver<int> r) -> asio::awaitable<long> {
    long total = 0;
    while (auto v = co_await r.receive()) total += *v;
    co_return total;
  }(std::move(rx)));
  for (auto& f : producers) f.get();
  EXPECT_EQ(sum, long(kProducers) * kEach * (kEach + 1) / 2);
}

TEST(Channel, SendWaitingForRoomFailsWhenTheReceiverGoes) {
  auto runtime = make_runtime();
  auto [tx, rx] = rt::bounded_channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  auto pending = asio::co_spawn(runtime->executor(), tx.send(2), asio::use_future);
  EXPECT_EQ(pending.wait_for(20ms), std::future_status::timeout);
  { auto gone = std::move(rx); }
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().closed());
}

TEST(Oneshot, ValueDroppedSenderAndGoneReceiver) {
  auto runtime = make_runtime();
  {
    auto [tx, rx] = rt::oneshot::channel<int>();
    std::thread([tx = std::move(tx)]() mutable { (void)tx.send(5); }).join();
    EXPECT_EQ(block_on(*runtime, rx.receive()).value_or(-1), 5);
  }
  {
    auto [tx, rx] = rt::oneshot::channel<int>();
    EXPECT_FALSE(rx.try_receive().has_value());
    std::thread([tx = std::move(tx)] {}).join();
    auto r = block_on(*runtime, rx.receive());
    ASSERT_FALSE(r);
  }
  {
    auto [tx, rx] = rt::oneshot::channel<int>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.receiver_alive());
    auto back = tx.send(9);
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error(), 9);
  }
}

}  // namespace
