// A task on a shard (a context made for one thread) woken from a plain thread over and over
// allocates nothing per wake-up, on either thread: the completion is queued in the shard's run and
// the turn that runs it is posted in memory the run keeps for it. Counted with the replaced global
// operator new and, under the address sanitizer, every allocation of the notifying thread (Asio's
// handler memory bypasses operator new).
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "common/rt/notify.h"
#include "common/rt/runtime.h"
#include "support/allocation_counter.h"

namespace common_rt_alloc_shard_wake_alloc_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <typename F>
bool spin_until(F condition) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Each wake-up is one message: the next is sent once the task has seen the last, so the task
// mostly suspends before its notification comes (the wake-up then crosses threads and posts the
// shard's turn), sometimes after (the wait completes at once).
TEST(ShardWakeUps, AWakeUpFromAnotherThreadOntoAShardAllocatesNothing) {
  constexpr std::uint64_t kWarmUp = 2'000, kCounted = 20'000;
  std::unique_ptr<common::rt::Runtime> runtime =
      common::rt::Runtime::create({.name = "shard-wake", .shards = 1, .blocking_threads = 1}).value();
  common::rt::Notify notify;
  std::atomic<std::uint64_t> sent = 0, seen = 0;
  auto task = [](common::rt::Notify& n, std::atomic<std::uint64_t>& s,
                 std::atomic<std::uint64_t>& got) -> asio::awaitable<void> {
    for (;;) {
      auto waiter = n.waiter();
      if (const auto now = s.load(); now > got.load()) {
        got.store(now);
        if (now == kWarmUp + kCounted + 1) co_return;
        continue;
      }
      co_await waiter.wait();
    }
  };
  auto done = asio::co_spawn(runtime->shard(0), task(notify, sent, seen), asio::use_future);
  std::atomic<std::uint64_t> mine{0}, every{0};
  support::count_thread_into(&mine, &every);
  std::uint64_t before = 0, after = 0, every_before = 0, every_after = 0;
  for (std::uint64_t i = 1; i <= kWarmUp + kCounted; ++i) {
    ASSERT_TRUE(spin_until([&] { return seen.load() == i - 1; })) << "wake-up " << i - 1 << " never arrived";
    if (i == kWarmUp + 1) {
      before = support::allocations();
      every_before = every.load();
    }
    sent.store(i);
    notify.notify_one();
  }
  ASSERT_TRUE(spin_until([&] { return seen.load() == kWarmUp + kCounted; }));
  after = support::allocations();
  every_after = every.load();
  support::count_thread_into(nullptr);
  sent.store(kWarmUp + kCounted + 1);
  notify.notify_one();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(after - before, 0u) << "for " << kCounted << " wake-ups";
  if (support::counts_every_allocation()) {
    EXPECT_EQ(every_after - every_before, 0u) << "on the notifying thread, counting Asio's memory";
  }
  runtime->shutdown(5s);
}

// Two tasks on a shard waking each other with no pause: the shard's turn never finds its queue
// empty, and a queue cleared only when empty grew with every hop of the chain (memory without
// bound on a shard that stays busy).
TEST(ShardWakeUps, AChainThatKeepsTheShardBusyAllocatesNothingPerHop) {
  constexpr std::uint64_t kWarmUp = 1'000, kCounted = 200'000;
  asio::io_context context(1);
  common::rt::Notify a, b;
  std::uint64_t hops = 0, before = 0, after = 0;
  auto member = [](common::rt::Notify& mine, common::rt::Notify& next, std::uint64_t& hops,
                   std::uint64_t& before, std::uint64_t& after) -> asio::awaitable<void> {
    while (hops < kWarmUp + kCounted) {
      co_await mine.notified();
      if (++hops == kWarmUp) before = support::allocations();
      if (hops == kWarmUp + kCounted) after = support::allocations();
      next.notify_one();
    }
    next.notify_one();  // lets the other one see the end
  };
  asio::co_spawn(context, member(a, b, hops, before, after), asio::detached);
  asio::co_spawn(context, member(b, a, hops, before, after), asio::detached);
  asio::post(context, [&] { a.notify_one(); });
  context.run();
  ASSERT_GE(hops, kWarmUp + kCounted);
  EXPECT_EQ(after - before, 0u) << "for " << kCounted << " hops";
}

}  // namespace common_rt_alloc_shard_wake_alloc_test
