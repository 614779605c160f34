// A notify made for one wait and dropped after it (a stream's signal, a close watch) costs no
// allocation once the thread is warm: its state, its waiters' slots and its wait's record come
// from the thread's blocks. Counted with the replaced global operator new (this executable alone).
#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/rt/notify.h"
#include "support/allocation_counter.h"

namespace common_rt_alloc_notify_alloc_test {

namespace asio = boost::asio;

// Each round makes a notify, registers two waiters, suspends on one until a second task notifies
// it, and drops the notify with its waiters; the count covers both tasks.
TEST(NotifyAllocations, ANotifyMadeForOneWaitAllocatesNothingOnceWarm) {
  constexpr int kWarmUp = 1'000, kCounted = 10'000;
  asio::io_context io(1);
  std::optional<common::rt::Notify> current;
  std::uint64_t before = 0, after = 0;
  int woken = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kWarmUp + kCounted; ++i) {
      if (i == kWarmUp) before = support::allocations();
      current.emplace();
      auto other = current->waiter();
      auto waiter = current->waiter();
      co_await waiter.wait();
      woken += waiter.notified() ? 1 : 0;
      current.reset();
    }
    after = support::allocations();
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kWarmUp + kCounted; ++i) {
      co_await asio::post(io, asio::use_awaitable);  // the waiting task suspends first
      current->notify_waiters();
    }
  }, asio::detached);
  io.run();
  EXPECT_EQ(woken, kWarmUp + kCounted);
  EXPECT_EQ(after - before, 0u) << (after - before) / static_cast<double>(kCounted) << " per round";
}

}  // namespace common_rt_alloc_notify_alloc_test
