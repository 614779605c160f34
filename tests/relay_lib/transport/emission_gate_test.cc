#include "relay_lib/transport/emission_gate.h"

#include <atomic>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/result.h"
#include "common/rt/runtime.h"

namespace transport_emission_gate_test {
namespace asio = boost::asio;
using namespace relay_lib::transport::emission_gate;
using namespace std::chrono_literals;
using Kind = EmissionError::Kind;
using Result = common::Result<EmissionReservation, EmissionError>;
using Slot = std::shared_ptr<std::optional<Result>>;

asio::awaitable<void> admit_into(EmissionGate gate, std::uint64_t size, std::optional<Instant> deadline,
                                 std::optional<EmissionReservation> previous, Slot out) {
  out->emplace(co_await gate.admit(size, deadline, std::move(previous)));
}

NanoBytes bytes(std::uint64_t n) { return NanoBytes{n} * kNanoPerByte; }

// A gate on a hand-moved clock, driven by one io_context that the test polls.
class Gate : public ::testing::Test {
 protected:
  Slot admit(std::uint64_t size, std::optional<Instant> deadline = std::nullopt,
             std::optional<EmissionReservation> previous = std::nullopt, asio::cancellation_signal* cancel = nullptr) {
    auto out = std::make_shared<std::optional<Result>>();
    auto task = admit_into(gate, size, deadline, std::move(previous), out);
    if (cancel) {
      asio::co_spawn(io, std::move(task), asio::bind_cancellation_slot(cancel->slot(), asio::detached));
    } else {
      asio::co_spawn(io, std::move(task), asio::detached);
    }
    io.restart();
    io.poll();
    return out;
  }
  void advance(std::chrono::nanoseconds step) {
    clock->advance(step);
    io.restart();
    io.poll();
  }
  // The admission's reservation, which must be there.
  static EmissionReservation take(const Slot& slot) {
    EXPECT_TRUE(slot->has_value() && slot->value().has_value());
    return std::move(slot->value().value());
  }
  static std::optional<Kind> failure(const Slot& slot) {
    if (!slot->has_value() || slot->value().has_value()) return std::nullopt;
    return slot->value().error().kind;
  }
  // The text a refused admission gives its caller; empty when it was not refused.
  static std::string refusal(const Slot& slot) {
    if (!slot->has_value() || slot->value().has_value()) return "";
    return std::string(slot->value().error().text());
  }
  Instant now() const { return clock->now(); }
  void expect_empty() {
    auto s = gate.snapshot();
    EXPECT_EQ(s.reserved, 0u);
    EXPECT_EQ(s.waiters, 0u);
    EXPECT_EQ(s.needs, 0u);
    EXPECT_EQ(s.deadlines, 0u);
  }

  asio::io_context io;
  std::shared_ptr<common::rt::ManualClock> clock = std::make_shared<common::rt::ManualClock>();
  EmissionGate gate{clock};
};

TEST_F(Gate, WithoutPolicyEverySizeUpToTheLimitIsGrantedUncounted) {
  auto largest = admit(kCapacityBytes);
  auto r = take(largest);
  EXPECT_FALSE(r.counted());
  EXPECT_FALSE(r.queued());
  EXPECT_TRUE(r.start().has_value());
  EXPECT_EQ(refusal(admit(kCapacityBytes + 1)), "emission exceeds receive limit");
  EXPECT_EQ(failure(admit(1, now())), Kind::Expired);  // an expiry equal to now has passed
  EXPECT_EQ(fmt::format("{}", EmissionError{Kind::ExceedsReceiveLimit}), "emission exceeds receive limit");
  expect_empty();
}

TEST_F(Gate, CreditBeforeTheDeadlineOrAtOnceFailure) {
  gate.set_policy(true, 1'000, 0);  // empty credit
  EXPECT_EQ(refusal(admit(2'000, now() + 1500ms)), "signed packet cannot acquire emission credit before expiry");
  auto later = admit(2'000, now() + 3s);
  EXPECT_FALSE(later->has_value());
  advance(1999ms);
  EXPECT_FALSE(later->has_value());
  advance(1ms);  // the ceiling grew to the waiting need, so credit reached 2,000 bytes at 2 s
  auto r = take(later);
  EXPECT_TRUE(r.queued());
  EXPECT_TRUE(r.counted());
  EXPECT_EQ(gate.snapshot().reserved, bytes(2'000));
  EXPECT_EQ(gate.snapshot().credit, 0u);
  r.release();  // unstarted: capacity and credit come back
  EXPECT_EQ(gate.snapshot().reserved, 0u);
  EXPECT_EQ(gate.snapshot().credit, bytes(1'000));  // cut to the ceiling (burst) with nobody waiting
}

// The admission without a wait answers exactly where admit would answer at once, takes what
// admit would take, and leaves the gate as it was wherever admit would have queued.
TEST_F(Gate, AnAdmissionAtOnceAnswersWhereAdmitWouldAndTouchesNothingElse) {
  EXPECT_EQ(gate.try_admit(kCapacityBytes + 1, std::nullopt)->error().kind, Kind::ExceedsReceiveLimit);
  EXPECT_EQ(gate.try_admit(1, now())->error().kind, Kind::Expired);
  auto uncounted = gate.try_admit(kCapacityBytes, std::nullopt);
  ASSERT_TRUE(uncounted && *uncounted);
  EXPECT_FALSE((*uncounted)->counted());

  gate.set_policy(true, 1'000, 1'000);  // credit starts at the work quantum
  auto granted = gate.try_admit(600, now() + 1s);
  ASSERT_TRUE(granted && *granted);
  EXPECT_TRUE((*granted)->counted());
  EXPECT_FALSE((*granted)->queued());
  EXPECT_EQ(gate.snapshot().reserved, bytes(600));
  EXPECT_EQ(gate.snapshot().credit, bytes(400));

  const auto before = gate.snapshot();
  EXPECT_FALSE(gate.try_admit(500, now() + 1s));  // short of credit: admit would queue
  EXPECT_EQ(gate.snapshot().credit, before.credit);
  EXPECT_EQ(gate.snapshot().waiters, 0u);

  auto queued = admit(500, now() + 10s);  // a waiter ahead: even a fitting one must not pass it
  EXPECT_FALSE(queued->has_value());
  EXPECT_FALSE(gate.try_admit(1, now() + 10s));
  EXPECT_EQ(gate.snapshot().waiters, 1u);
  (*granted)->release();
  advance(1s);
  take(queued).release();
  expect_empty();
}

TEST_F(Gate, SixtyFifthWaiterIsRefusedAndZeroRateWaits) {
  gate.set_policy(true, 0, 0);
  std::vector<Slot> waiting;
  for (int i = 0; i < 64; ++i) waiting.push_back(admit(10, now() + 10s));
  EXPECT_EQ(refusal(admit(10)), "emission admission capacity exhausted");
  EXPECT_EQ(gate.snapshot().waiters, 64u);
  advance(5s);
  EXPECT_FALSE(waiting.front()->has_value());  // a zero rate waits for another policy
  gate.set_policy(true, 1'000'000, 0);
  io.restart();
  io.poll();
  advance(1s);
  for (auto& w : waiting) take(w);
  expect_empty();
  EXPECT_FALSE(gate.snapshot().scheduler_running);
}

TEST_F(Gate, ZeroRateWaiterFailsAtItsDeadline) {
  gate.set_policy(true, 0, 0);
  auto w = admit(10, now() + 1s);
  advance(999ms);
  EXPECT_FALSE(w->has_value());
  advance(1ms);
  EXPECT_EQ(failure(w), Kind::Expired);
  expect_empty();
}

TEST_F(Gate, HeadLetsAtMost32SmallerWaitersPass) {
  gate.set_policy(true, 1'000, 0);
  auto head = admit(500'000);  // 500 s of rate, no deadline
  advance(1s);                 // 1,000 bytes of credit, far from the head's need
  std::vector<Slot> small;
  for (int i = 0; i < 40; ++i) small.push_back(admit(1));
  std::size_t passed = 0;
  for (auto& s : small) passed += s->has_value() ? 1 : 0;
  EXPECT_EQ(passed, 32u);
  EXPECT_FALSE(head->has_value());
  advance(510s);
  take(head);  // then the rest, as credit comes
  advance(1s);
  for (auto& s : small) EXPECT_TRUE(s->has_value() && s->value().has_value());
}

TEST_F(Gate, BypassNeverMakesTheHeadMissItsDeadline) {
  gate.set_policy(true, 1'000, 0);
  auto head = admit(2'000, now() + 2001ms);
  advance(1s);  // 1,000 bytes of credit: the small one would push the head past its deadline
  auto small = admit(900);
  EXPECT_FALSE(small->has_value());
  advance(1s);
  take(head);
}

TEST_F(Gate, StalePolicyReservationCannotStartOrResizeAndReturnsNoCredit) {
  gate.set_policy(true, 1'000, 1'000);  // from no policy: credit starts at the work quantum
  EXPECT_EQ(gate.snapshot().credit, bytes(1'000));
  auto before = gate.snapshot().generation;
  auto r = take(admit(600));
  gate.set_policy(true, 2'000, 0);  // a new rate keeps credit and generation
  EXPECT_EQ(gate.snapshot().generation, before);
  EXPECT_EQ(gate.snapshot().credit, bytes(400));
  gate.set_policy(true, 0, 0);
  gate.set_policy(true, 1'000, 0);
  EXPECT_EQ(gate.snapshot().generation, before + 2);
  EXPECT_TRUE(r.is_denied());
  EXPECT_EQ(r.start().error().kind, Kind::PolicyChanged);
  EXPECT_EQ(r.resize(100).error().kind, Kind::PolicyChanged);
  auto credit = gate.snapshot().credit;
  r.release();
  EXPECT_EQ(gate.snapshot().reserved, 0u);
  EXPECT_EQ(gate.snapshot().credit, credit);
}

TEST_F(Gate, ResizeOnlyShrinksAndAStartedReleaseKeepsItsCredit) {
  gate.set_policy(true, 1'000, 1'000);
  auto r = take(admit(800));
  EXPECT_EQ(r.resize(900).error().kind, Kind::ExceedsReservedBound);
  EXPECT_EQ(r.resize(0).error().kind, Kind::CannotResize);
  EXPECT_EQ(r.resize(kCapacityBytes + 1).error().kind, Kind::CannotResize);
  ASSERT_TRUE(r.resize(300).has_value());
  EXPECT_EQ(gate.snapshot().reserved, bytes(300));
  EXPECT_EQ(gate.snapshot().credit, bytes(700));
  ASSERT_TRUE(r.start().has_value());
  EXPECT_EQ(r.resize(100).error().kind, Kind::CannotResize);
  r.release();
  EXPECT_EQ(gate.snapshot().reserved, 0u);
  EXPECT_EQ(gate.snapshot().credit, bytes(700));  // the started bytes' credit was spent
}

TEST_F(Gate, TradingAReservationNeverCountsItTwice) {
  gate.set_policy(true, 1'000, 1'000);
  auto first = take(admit(1'000));
  EXPECT_EQ(gate.snapshot().credit, 0u);
  auto grown = admit(1'500, now() + 10s, std::move(first));
  EXPECT_FALSE(grown->has_value());  // 1,000 came back, 500 more take half a second
  EXPECT_EQ(gate.snapshot().reserved, 0u);
  advance(500ms);
  auto r = take(grown);
  EXPECT_EQ(gate.snapshot().reserved, bytes(1'500));
  EXPECT_EQ(r.amount(), bytes(1'500));
}

TEST_F(Gate, DroppedAdmissionLeavesTheQueue) {
  gate.set_policy(true, 1'000, 0);
  asio::cancellation_signal cancel;
  auto dropped = admit(5'000, std::nullopt, std::nullopt, &cancel);
  auto next = admit(500);
  EXPECT_EQ(gate.snapshot().waiters, 2u);
  cancel.emit(asio::cancellation_type::terminal);
  io.restart();
  io.poll();
  EXPECT_EQ(gate.snapshot().waiters, 1u);
  advance(500ms);  // the new head is served without waiting for the old one
  take(next);
}

TEST_F(Gate, DeadlineWhileShortOfCapacitySaysCapacity) {
  gate.set_policy(true, 1'000'000'000, 0);
  advance(2s);
  auto hog = take(admit(kCapacityBytes));
  auto w = admit(10, now() + 1s);
  advance(1s);
  EXPECT_EQ(failure(w), Kind::CapacityBeforeExpiry);
  hog.release();
  expect_empty();
}

constexpr int kRaceTasks = 64;

asio::awaitable<void> random_work(EmissionGate gate, unsigned seed, std::atomic<int>& done, std::promise<void>& all) {
  std::mt19937 random(seed);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int i = 0; i < 40; ++i) {
    auto size = 1 + random() % 60'000;
    // Every admission has a deadline: a zero policy set last would hold it forever otherwise.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1 + random() % 30);
    if (random() % 16 == 0) {
      auto choice = random() % 3;
      gate.set_policy(choice != 0, choice == 1 ? 0 : 20'000'000 + random() % 1000, 16'000);
    }
    auto r = co_await gate.admit(size, deadline, std::nullopt);
    if (!r) continue;
    if (random() % 2) (void)r->resize(1 + size / 2);
    if (random() % 2) (void)r->start();
    if (random() % 4 == 0) {
      pause.expires_after(std::chrono::microseconds(random() % 500));
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
  if (done.fetch_add(1) + 1 == kRaceTasks) all.set_value();
}

// Many tasks on eight worker threads admit, resize, start, drop and change the policy at random;
// afterwards nothing is reserved and no waiter is left.
TEST(GateRace, RandomOperationsLeaveNothingBehind) {
  auto runtime = common::rt::Runtime::create({.name = "gate-race", .worker_threads = 8});
  ASSERT_TRUE(runtime);
  EmissionGate gate(common::rt::Clock::steady());
  gate.set_policy(true, 50'000'000, 64'000);
  std::atomic<int> done{0};
  std::promise<void> all_done;
  for (int t = 0; t < kRaceTasks; ++t) {
    asio::co_spawn((*runtime)->executor(), random_work(gate, 1234u + t, done, all_done), asio::detached);
  }
  ASSERT_EQ(all_done.get_future().wait_for(60s), std::future_status::ready);
  for (int i = 0; i < 500 && gate.snapshot().scheduler_running; ++i) std::this_thread::sleep_for(10ms);
  auto s = gate.snapshot();
  EXPECT_EQ(s.reserved, 0u);
  EXPECT_EQ(s.waiters, 0u);
  EXPECT_EQ(s.needs, 0u);
  EXPECT_EQ(s.deadlines, 0u);
  EXPECT_FALSE(s.scheduler_running);
}

}  // namespace transport_emission_gate_test
