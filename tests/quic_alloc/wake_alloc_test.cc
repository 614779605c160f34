// A task woken from another thread over and over allocates nothing per wake-up: the wait keeps its
// handler in a reused record and posts its completion in that record's memory. Counted with the
// replaced global operator new (this executable alone).
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "common/rt/notify.h"
#include "common/rt/runtime.h"
#include "quic/runtime/runtime/poll.h"
#include "support/allocation_counter.h"

namespace quic_alloc_wake_alloc_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Spins until `condition` holds, for at most a minute.
template <typename F>
bool spin_until(F condition) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

struct WakeCase {
  const char* name;
  bool one;          // notify_one, else notify_waiters
  bool cancellable;  // the task's cancellation slot is connected
  friend void PrintTo(const WakeCase& c, std::ostream* os) { *os << c.name; }
};

class WakeUps : public testing::TestWithParam<WakeCase> {};

// The notifier is a plain thread (no Asio thread of its own, so nothing it posts can come from a
// per-thread cache) and the task resumes on either of two workers. Each wake-up is one message:
// the notifier sends the next only once the task has seen the last, so the task mostly suspends
// before the notification comes, sometimes after (the wait then completes at once); both count.
TEST_P(WakeUps, AWakeUpFromAnotherThreadAllocatesNothing) {
  constexpr std::uint64_t kWarmUp = 2'000, kCounted = 20'000;
  std::unique_ptr<common::rt::Runtime> runtime =
      common::rt::Runtime::create({.name = "wake-alloc", .worker_threads = 2}).value();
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
  asio::cancellation_signal cancel;
  auto done = GetParam().cancellable
                  ? asio::co_spawn(runtime->executor(), task(notify, sent, seen),
                                   asio::bind_cancellation_slot(cancel.slot(), asio::use_future))
                  : asio::co_spawn(runtime->executor(), task(notify, sent, seen), asio::use_future);
  std::uint64_t before = 0, after = 0;
  for (std::uint64_t i = 1; i <= kWarmUp + kCounted; ++i) {
    ASSERT_TRUE(spin_until([&] { return seen.load() == i - 1; })) << "wake-up " << i - 1 << " never arrived";
    if (i == kWarmUp + 1) before = support::allocations();
    sent.store(i);
    GetParam().one ? notify.notify_one() : notify.notify_waiters();
  }
  ASSERT_TRUE(spin_until([&] { return seen.load() == kWarmUp + kCounted; }));
  after = support::allocations();
  // The last message only ends the task, after the count: its completion may allocate.
  sent.store(kWarmUp + kCounted + 1);
  GetParam().one ? notify.notify_one() : notify.notify_waiters();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(after - before, 0u) << "for " << kCounted << " wake-ups";
  runtime->shutdown(5s);
}

INSTANTIATE_TEST_SUITE_P(SteadyState, WakeUps,
                         testing::Values(WakeCase{"NotifyWaiters", false, false}, WakeCase{"NotifyOne", true, false},
                                         WakeCase{"Cancellable", false, true}),
                         [](const auto& info) { return info.param.name; });

// The runtime's waker, as the QUIC tasks use it: a long-lived signal, polled, woken from a plain
// thread.
TEST(SteadyState, APolledTaskWokenByItsWakerAllocatesNothing) {
  namespace qrt = quic::runtime::runtime;
  constexpr std::uint64_t kWarmUp = 2'000, kCounted = 20'000;
  std::unique_ptr<common::rt::Runtime> runtime =
      common::rt::Runtime::create({.name = "wake-alloc", .worker_threads = 2}).value();
  qrt::WakeSignal signal;
  const qrt::Waker waker = signal.waker();
  std::atomic<std::uint64_t> sent = 0, seen = 0;
  auto task = [](qrt::WakeSignal& sig, std::atomic<std::uint64_t>& s,
                 std::atomic<std::uint64_t>& got) -> asio::awaitable<void> {
    for (;;) {
      const auto now = co_await qrt::poll_with(sig, [&](const qrt::Waker&) -> qrt::Poll<std::uint64_t> {
        if (const auto v = s.load(); v > got.load()) return v;
        return qrt::kPending;
      });
      got.store(now);
      if (now == kWarmUp + kCounted + 1) co_return;
    }
  };
  auto done = asio::co_spawn(runtime->executor(), task(signal, sent, seen), asio::use_future);
  std::uint64_t before = 0;
  for (std::uint64_t i = 1; i <= kWarmUp + kCounted; ++i) {
    ASSERT_TRUE(spin_until([&] { return seen.load() == i - 1; }));
    if (i == kWarmUp + 1) before = support::allocations();
    sent.store(i);
    waker.wake();
  }
  ASSERT_TRUE(spin_until([&] { return seen.load() == kWarmUp + kCounted; }));
  const auto allocated = support::allocations() - before;
  // The last wake-up only ends the task, after the count: its completion may allocate.
  sent.store(kWarmUp + kCounted + 1);
  waker.wake();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(allocated, 0u) << "for " << kCounted << " wake-ups";
  runtime->shutdown(5s);
}

// A condition with one waiting task, notified over and over (a stream accepted per packet): every
// notification wakes the task, and once the set's list has room nothing more is allocated; two
// waiters are both woken.
TEST(WakerSets, ALoneWaiterIsWokenEachTimeWithoutAllocating) {
  quic::runtime::runtime::WakerSet set;
  quic::runtime::runtime::WakeSignal signal;
  const auto waker = signal.waker();
  auto round = [&] {
    auto armed = signal.arm();
    set.register_waker(waker);
    set.register_waker(waker);  // one entry
    ASSERT_EQ(set.size(), 1u);
    set.notify_waiters();
    ASSERT_TRUE(armed.notified());
    ASSERT_EQ(set.size(), 0u);
  };
  round();
  const auto before = support::allocations();
  for (int i = 0; i < 1000; ++i) round();
  EXPECT_EQ(support::allocations() - before, 0u);

  quic::runtime::runtime::WakeSignal other;
  auto first = signal.arm();
  auto second = other.arm();
  set.register_waker(waker);
  set.register_waker(other.waker());
  set.notify_waiters();
  EXPECT_TRUE(first.notified());
  EXPECT_TRUE(second.notified());
  EXPECT_EQ(set.size(), 0u);
}

}  // namespace quic_alloc_wake_alloc_test
