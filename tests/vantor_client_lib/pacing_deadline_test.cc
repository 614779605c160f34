// Receive admission waits on a hand-moved clock, driven on one io_context by polling: one armed
// timer however many wait, the earliest instant waking everyone, a dropped driver handing over,
// the queue's refusals, policy changes, the bounded form's expiry, and a race of policy flips.
#include "vantor_client_lib/pacing_deadline.h"

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/rt/notify.h"
#include "support/test_clock.h"
#include "vantor_client_lib/download_pacing.h"

namespace pacing_deadline_test {
namespace asio = boost::asio;
namespace download_pacing = vantor_client_lib::download_pacing;
namespace pacing_deadline = vantor_client_lib::pacing_deadline;
using vantor_client_lib::DownloadAdmission;
using vantor_client_lib::PacingPolicy;
using namespace std::chrono_literals;
using QueueResult = common::Result<void, relay_lib::errors::PacingDeadlineError>;

class Waits : public ::testing::Test {
 protected:
  template <typename T>
  struct Task {
    std::shared_ptr<std::optional<T>> out = std::make_shared<std::optional<T>>();
    std::shared_ptr<asio::cancellation_signal> cancel = std::make_shared<asio::cancellation_signal>();
    bool done() const { return out->has_value(); }
  };
  template <typename T>
  Task<T> start(asio::awaitable<T> work) {
    Task<T> task;
    asio::co_spawn(io, [](asio::awaitable<T> w, std::shared_ptr<std::optional<T>> o) -> asio::awaitable<void> {
      o->emplace(co_await std::move(w));
    }(std::move(work), task.out), asio::bind_cancellation_slot(task.cancel->slot(), asio::detached));
    cancels_.push_back(task.cancel);
    poll();
    return task;
  }
  void poll() {
    io.restart();
    io.poll();
  }
  void advance(std::chrono::nanoseconds d) {
    clock->advance(d);
    poll();
  }
  // A policy change that never comes (its wait ends only when aborted).
  std::function<asio::awaitable<void>()> never() {
    return [this] { return never_.notified(); };
  }
  // Every task still waiting is dropped while the queue and the budget it waits on still exist.
  ~Waits() override {
    for (auto& cancel : cancels_) cancel->emit(asio::cancellation_type::terminal);
    poll();
  }

  asio::io_context io;
  std::shared_ptr<support::TestClock> clock = std::make_shared<support::TestClock>();
  common::rt::Notify never_;
  std::vector<std::shared_ptr<asio::cancellation_signal>> cancels_;
  pacing_deadline::PacingDeadlineQueue queue{clock};
  std::shared_ptr<download_pacing::DownloadBudget> budget = std::make_shared<download_pacing::DownloadBudget>(clock);
};

TEST_F(Waits, ThreeWaitersShareOneTimerAndAllWakeAtTheEarliestInstant) {
  const auto t0 = clock->now();
  std::vector<Task<QueueResult>> waits;
  for (auto at : {30ms, 10ms, 20ms}) waits.push_back((start(queue.wait_until(t0 + at, never()))));
  EXPECT_EQ(queue.waiters(), 3u);
  // The first to register drives; the earlier instant registered after it moved its timer.
  ASSERT_TRUE(clock->wait_for_sleeper(t0 + 10ms));
  EXPECT_EQ(clock->sleepers(), 1u);
  advance(9ms);
  for (auto& w : waits) EXPECT_FALSE(w.done());
  advance(1ms);
  for (auto& w : waits) {
    ASSERT_TRUE(w.done());
    EXPECT_TRUE(w.out->value());
  }
  EXPECT_EQ(queue.waiters(), 0u);
  EXPECT_FALSE(queue.has_driver());
  EXPECT_EQ(clock->sleepers(), 0u);
}

TEST_F(Waits, TheQueuesRefusalsLeaveNothingRegistered) {
  const auto far = clock->now() + 1h;
  std::vector<Task<QueueResult>> waits;
  for (int i = 0; i < 64; ++i) waits.push_back((start(queue.wait_until(far, never()))));
  EXPECT_EQ(clock->sleepers(), 1u);
  auto refused = start(queue.wait_until(far, never()));
  ASSERT_TRUE(refused.done());
  EXPECT_EQ(refused.out->value().error().text(), "pacing deadline capacity is exhausted");
  EXPECT_EQ(queue.waiters(), 64u);
  for (auto& w : waits) EXPECT_FALSE(w.done());

  pacing_deadline::PacingDeadlineQueue counted(clock);
  counted.set_next_sequence_for_test(std::numeric_limits<std::uint64_t>::max());
  auto exhausted = start(counted.wait_until(far, never()));
  EXPECT_EQ(exhausted.out->value().error().text(), "pacing deadline counter is exhausted");
  pacing_deadline::PacingDeadlineQueue broken(clock);
  broken.poison_for_test();
  auto unavailable = start(broken.wait_until(far, never()));
  EXPECT_EQ(unavailable.out->value().error().text(), "pacing deadline state is unavailable");
  EXPECT_EQ(counted.waiters() + broken.waiters(), 0u);
}

TEST_F(Waits, ADroppedDriverWakesTheOthersAndOneOfThemDrivesAgain) {
  budget->apply_assignment(1, PacingPolicy{1'000, 4'096});
  ASSERT_EQ(budget->try_admit(1'000).value().kind, download_pacing::Admission::Kind::Admitted);  // empty bucket
  const auto t0 = clock->now();
  auto driver = start(budget->wait(100));  // until t0 + 100 ms
  auto other = (start(budget->wait(300)));
  ASSERT_TRUE(clock->wait_for_sleeper(t0 + 100ms));
  EXPECT_EQ(clock->sleepers(), 1u);
  driver.cancel->emit(asio::cancellation_type::terminal);
  poll();
  EXPECT_FALSE(driver.done());  // dropped, not ended
  // The other retried and now drives its own instant.
  ASSERT_TRUE(clock->wait_for_sleeper(t0 + 300ms));
  EXPECT_EQ(clock->sleepers(), 1u);
  EXPECT_EQ(budget->deadlines().waiters(), 1u);
  advance(300ms);
  ASSERT_TRUE(other.done());
  EXPECT_TRUE(other.out->value());
  EXPECT_EQ(budget->deadlines().waiters(), 0u);
}

TEST_F(Waits, AdmissionWaitsFollowTheRateAndThePolicy) {
  // No policy: at once, nothing registered.
  auto unpaced = start(budget->wait(1'049'088));
  ASSERT_TRUE(unpaced.done());
  EXPECT_TRUE(unpaced.out->value());
  auto too_large = start(budget->wait(1'049'089));
  EXPECT_EQ(too_large.out->value().error().text(), "received packet exceeds its admission limit");

  // 500 bytes at 1,000 bytes per second from an empty bucket: half a second.
  budget->apply_assignment(1, PacingPolicy{1'000, 4'096});
  ASSERT_EQ(budget->try_admit(1'000).value().kind, download_pacing::Admission::Kind::Admitted);
  const auto t0 = clock->now();
  auto paced = start(budget->wait(500));
  ASSERT_TRUE(clock->wait_for_sleeper(t0 + 500ms));
  advance(499ms);
  EXPECT_FALSE(paced.done());
  advance(1ms);
  ASSERT_TRUE(paced.done());
  EXPECT_TRUE(paced.out->value());

  // Rate 0 holds the wait until the policy changes; a rate then lets it through at once.
  budget->apply_assignment(1, PacingPolicy{0, 4'096});
  auto blocked = start(budget->wait(700));
  advance(1h);
  EXPECT_FALSE(blocked.done());
  EXPECT_EQ(clock->sleepers(), 0u);
  budget->apply_assignment(1, PacingPolicy{1'000, 4'096});
  poll();
  ASSERT_TRUE(blocked.done());
  EXPECT_TRUE(blocked.out->value());

  // A new rate reaches a waiter in the queue at once, not at its computed instant.
  budget->apply_assignment(1, PacingPolicy{1, 4'096});
  auto slow = start(budget->wait(1'000));
  EXPECT_FALSE(slow.done());
  budget->apply_assignment(2, std::nullopt);  // no change: still waiting
  poll();
  EXPECT_FALSE(slow.done());
  budget->apply_assignment(1, std::nullopt);
  poll();
  ASSERT_TRUE(slow.done());
  EXPECT_TRUE(slow.out->value());
  EXPECT_EQ(budget->deadlines().waiters(), 0u);
}

TEST_F(Waits, TheBoundedWaitExpiresAtItsDeadlineAndLeavesTheQueue) {
  budget->apply_assignment(1, PacingPolicy{10, 4'096});
  ASSERT_EQ(budget->try_admit(10).value().kind, download_pacing::Admission::Kind::Admitted);
  const auto deadline = clock->now() + 1s;
  auto bounded = start(budget->wait_for_admission(1'000, deadline, *clock));
  ASSERT_TRUE(clock->wait_for_sleeper(deadline));
  EXPECT_EQ(budget->deadlines().waiters(), 1u);
  advance(1s);
  ASSERT_TRUE(bounded.done());
  EXPECT_EQ(bounded.out->value(), DownloadAdmission::Expired);
  EXPECT_EQ(budget->deadlines().waiters(), 0u);
  EXPECT_FALSE(budget->deadlines().has_driver());
  // Admitted before its deadline.
  budget->apply_assignment(1, std::nullopt);
  auto at_once = start(budget->wait_for_admission(1'000, clock->now() + 1s, *clock));
  ASSERT_TRUE(at_once.done());
  EXPECT_EQ(at_once.out->value(), DownloadAdmission::Admitted);
}

// Waiters on two threads while another flips the policy 10,000 times between blocking, crawling
// and no rate at all: none is lost, and once a fast rate stays every one is admitted.
TEST(PacingDeadlineRace, TenThousandPolicyFlipsLoseNoWaiter) {
  auto budget = std::make_shared<download_pacing::DownloadBudget>(common::rt::Clock::steady());
  budget->apply_assignment(1, PacingPolicy{0, 4'096});
  asio::thread_pool pool(2);
  std::vector<std::future<QueueResult>> waits;
  for (int i = 0; i < 32; ++i) waits.push_back(asio::co_spawn(pool, budget->wait(1'000), asio::use_future));
  std::thread flipper([&] {
    for (int i = 0; i < 10'000; ++i) {
      switch (i % 3) {
        case 0: budget->apply_assignment(1, PacingPolicy{1, 4'096}); break;
        case 1: budget->apply_assignment(1, PacingPolicy{0, 4'096}); break;
        default: budget->apply_assignment(1, PacingPolicy{0, 8'192}); break;
      }
    }
    budget->apply_assignment(1, PacingPolicy{1'000'000'000, 65'536});
  });
  flipper.join();
  for (auto& w : waits) {
    ASSERT_EQ(w.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(w.get());
  }
  EXPECT_EQ(budget->deadlines().waiters(), 0u);
  pool.join();
}

}  // namespace pacing_deadline_test
