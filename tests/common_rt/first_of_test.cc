#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/rt/cancellation.h"
#include "common/rt/channel.h"
#include "common/rt/clock.h"
#include "common/rt/notify.h"
#include "common/rt/optional_arm.h"
#include "common/rt/runtime.h"
#include "common/rt/select.h"
#include "common/rt/watch.h"
#include "common_rt/support.h"

namespace common_rt_first_of_test {
namespace asio = boost::asio;
namespace rt = common::rt;
using namespace std::chrono_literals;
using namespace common_rt_test;

// What an arm of a table row does; each arm that ends gives its own number.
enum class Arm { Never, Ready, Cancelled, Later, Throws };

asio::awaitable<int> arm(Arm kind, int number) {
  switch (kind) {
    case Arm::Never: {
      rt::Notify nobody;
      co_await nobody.notified();
      break;
    }
    case Arm::Ready: break;
    case Arm::Cancelled: {
      rt::CancellationToken token;
      token.cancel();
      co_await token.cancelled();
      break;
    }
    case Arm::Later: co_await sleep(1ms); break;
    case Arm::Throws: throw std::runtime_error("arm " + std::to_string(number) + " broke");
  }
  co_return number;
}

// The winning arm's number and value; a thrown exception's text instead.
struct Outcome {
  std::size_t index = 0;
  int value = -1;
  std::string thrown;
};

template <std::size_t... I>
asio::awaitable<Outcome> race(rt::Race order, std::vector<Arm> arms, std::index_sequence<I...>) {
  try {
    auto first = co_await rt::first_of(order, arm(arms[I], static_cast<int>(I))...);
    co_return Outcome{first.index(), std::visit([](int v) { return v; }, first), {}};
  } catch (const std::runtime_error& e) {
    co_return Outcome{0, -1, e.what()};
  }
}

asio::awaitable<Outcome> race(rt::Race order, std::vector<Arm> arms) {
  switch (arms.size()) {
    case 2: return race(order, std::move(arms), std::make_index_sequence<2>{});
    case 3: return race(order, std::move(arms), std::make_index_sequence<3>{});
    case 9: return race(order, std::move(arms), std::make_index_sequence<9>{});
  }
  throw std::logic_error("no race of that size in this test");
}

TEST(FirstOf, WhichArmWins) {
  using enum Arm;
  struct Row {
    std::string name;
    rt::Race order;
    std::vector<Arm> arms;
    std::size_t winner;
    std::string thrown;
  };
  const std::vector<Row> rows = {
      {"a cancelled fixed race wins over a ready branch", rt::Race::Fixed, {Cancelled, Ready}, 0, ""},
      {"fixed: the ready branch declared first wins over a cancellation", rt::Race::Fixed, {Ready, Cancelled}, 0, ""},
      {"a fixed race of 9 with arms 4 and 7 ready gives 4", rt::Race::Fixed,
       {Never, Never, Never, Never, Ready, Never, Never, Ready, Never}, 4, ""},
      {"fixed: the one arm that ends, last of three", rt::Race::Fixed, {Never, Never, Later}, 2, ""},
      {"fair: the one arm that ends, among waits", rt::Race::Fair, {Never, Later, Never}, 1, ""},
      {"fair: the one arm that ends, of 9", rt::Race::Fair,
       {Never, Never, Never, Never, Never, Never, Never, Never, Later}, 8, ""},
      {"fixed: an arm that throws first is the race's exception", rt::Race::Fixed, {Throws, Ready}, 0, "arm 0 broke"},
      {"fixed: an arm that throws after a ready one is dropped", rt::Race::Fixed, {Ready, Throws, Never}, 0, ""},
      {"fair: the thrower is the only arm that ends", rt::Race::Fair, {Never, Throws, Never}, 0, "arm 1 broke"},
  };
  auto runtime = make_runtime();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto outcome = block_on(*runtime, race(row.order, row.arms));
    EXPECT_EQ(outcome.thrown, row.thrown);
    if (!row.thrown.empty()) continue;
    EXPECT_EQ(outcome.index, row.winner);
    EXPECT_EQ(outcome.value, static_cast<int>(row.winner)) << "the winner's own value";
  }
}

// With every arm ready at once, the drawn start decides: each arm wins as often. (Chained
// two-arm selects would give the outer select's own arm half of the wins.)
TEST(FirstOf, FairRacesShareTheWinsEvenly) {
  auto runtime = make_runtime();
  // In batches of 1,000 races, each bounded in time on its own.
  std::pair<std::array<int, 3>, std::array<int, 2>> wins{};
  for (int batch = 0; batch < 30; ++batch) {
    const auto three = block_on(*runtime, []() -> asio::awaitable<std::array<int, 3>> {
      std::array<int, 3> won{};
      for (int i = 0; i < 1'000; ++i)
        ++won[(co_await rt::first_of(rt::Race::Fair, arm(Arm::Ready, 0), arm(Arm::Ready, 1), arm(Arm::Ready, 2))).index()];
      co_return won;
    }());
    for (std::size_t i = 0; i < 3; ++i) wins.first[i] += three[i];
  }
  for (int batch = 0; batch < 10; ++batch) {
    const auto two = block_on(*runtime, []() -> asio::awaitable<std::array<int, 2>> {
      std::array<int, 2> won{};
      for (int i = 0; i < 1'000; ++i)
        ++won[(co_await rt::first_of(rt::Race::Fair, arm(Arm::Ready, 0), arm(Arm::Ready, 1))).index()];
      co_return won;
    }());
    for (std::size_t i = 0; i < 2; ++i) wins.second[i] += two[i];
  }
  for (int w : wins.first) {
    EXPECT_GE(w, 9'000);
    EXPECT_LE(w, 11'000);
  }
  for (int w : wins.second) {
    EXPECT_GE(w, 4'500);
    EXPECT_LE(w, 5'500);
  }
}

// A loop of fixed races whose arms are always ready still lets another task of its thread run,
// as select_biased does: each race spends a unit of the thread's budget.
TEST(FirstOf, AnAlwaysReadyFixedLoopYieldsWithinItsBudget) {
  const int seen_at = steps_until_another_task_ran([]() -> asio::awaitable<void> {
    (void)co_await rt::first_of(rt::Race::Fixed, arm(Arm::Ready, 0), arm(Arm::Ready, 1), arm(Arm::Ready, 2));
  });
  EXPECT_GE(seen_at, 0);
  EXPECT_LE(seen_at, 128) << "the budget holds 128 races";
}

asio::awaitable<void> discard(asio::awaitable<rt::select_detail::FirstOf<void, void, void>> race) {
  (void)co_await std::move(race);
}

// Every loser, whatever it waits on (a Notify, a steady timer, a manual clock, a token, a
// channel, a race of such), has ended and its frames are gone when first_of returns; none is
// resumed into an exception.
TEST(FirstOf, TheLosersHaveEndedWhenItReturns) {
  auto runtime = make_runtime();
  auto counts = std::make_shared<LoserCounts>();
  auto faults = block_on(*runtime, [](std::shared_ptr<LoserCounts> c) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> faults;
    EndlessWaits w;
    for (const auto order : {rt::Race::Fair, rt::Race::Fixed}) {
      for (int round = 0; round < 20; ++round) {
        auto nested = discard(rt::first_of(rt::Race::Fair, w.wait(0), w.wait(1), w.wait(2)));
        auto first = co_await rt::first_of(order, watched<int>(c, w.wait(0)), watched<int>(c, w.wait(3)),
                                           watched<int>(c, w.wait(4)),
                                           []() -> asio::awaitable<int> {
                                             co_await sleep(100us);
                                             co_return 3;
                                           }(),
                                           watched<int>(c, w.wait(1)), watched<int>(c, w.wait(2)),
                                           watched<int>(c, std::move(nested)));
        if (first.index() != 3) faults.push_back("winner " + std::to_string(first.index()));
        if (c->alive.load() != 0) faults.push_back("a loser still alive: " + std::to_string(c->alive.load()));
      }
    }
    if (c->unwound.load() != 0) faults.push_back("unwound " + std::to_string(c->unwound.load()));
    co_return faults;
  }(counts));
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
}

// A race whose arms never end (a peer that never answers) ends with the caller's own abort:
// the deadline tells, and every arm has ended with it.
TEST(FirstOf, TheCallersAbortEndsEveryArm) {
  auto runtime = make_runtime();
  auto counts = std::make_shared<LoserCounts>();
  auto [elapsed, alive] = block_on(*runtime, [](std::shared_ptr<LoserCounts> c) -> asio::awaitable<std::pair<bool, int>> {
    rt::Notify never;
    auto clock = rt::Clock::steady();
    auto raced = rt::first_of(rt::Race::Fixed, watched<int>(c, never.notified()), watched<int>(c, never.notified()),
                              watched<int>(c, clock->sleep_until(clock->now() + 1h)));
    auto timer = clock->sleep_until(clock->now() + 5ms);
    auto r = co_await rt::with_timer(std::move(raced), std::move(timer));
    co_return std::pair{!r.has_value(), c->alive.load()};
  }(counts));
  EXPECT_TRUE(elapsed);
  EXPECT_EQ(alive, 0);
}

// Many races at once on a four-thread runtime, each between a wait that a plain thread fires,
// a timer due at about the same moment and a wait that never ends: each ends once.
TEST(FirstOf, ConcurrentRacesAgainstAnOutsideNotification) {
  auto runtime = make_runtime();
  constexpr int kRaces = 64;
  std::vector<std::unique_ptr<rt::Notify>> notifies;
  for (int i = 0; i < kRaces; ++i) notifies.push_back(std::make_unique<rt::Notify>());
  std::atomic<int> ended{0};
  std::vector<std::future<void>> done;
  for (int i = 0; i < kRaces; ++i) {
    done.push_back(asio::co_spawn(runtime->executor(), [](rt::Notify& n, std::atomic<int>& ended, bool fair) -> asio::awaitable<void> {
      rt::Notify never;
      (void)co_await rt::first_of(fair ? rt::Race::Fair : rt::Race::Fixed, never.notified(), n.notified(), sleep(1ms));
      ++ended;
    }(*notifies[i], ended, i % 2 == 0), asio::use_future));
  }
  std::thread firer([&] {
    std::this_thread::sleep_for(1ms);
    for (auto& n : notifies) n->notify_one();
  });
  for (auto& f : done) ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  firer.join();
  EXPECT_EQ(ended.load(), kRaces);
}

asio::awaitable<std::size_t> after_one_store(rt::Watch<int>& watch, rt::CancellationToken token) {
  namespace arm = rt::arm;
  auto raced = rt::first_of(rt::Race::Fixed, arm::cancelled(std::move(token)),
                            arm::when([&watch] { return watch.change_waiter(); },
                                      [&watch] { return watch.snapshot().second != 0; }),
                            arm::when([&watch] { return watch.change_waiter(); }, [] { return false; }));
  co_return (co_await std::move(raced)).index();
}

// One store wakes two arms waiting on the same watch; the first decides the race while the
// second's wake-up is already on its way (past its abort). That arm must then end, not wait
// anew for a store that never comes and hold the race open.
TEST(FirstOf, AWakeUpAlreadyOnItsWayEndsALosingArm) {
  asio::io_context io;  // one thread, polled by hand: the wake-ups run in the order they came
  rt::Watch<int> watch(0);
  rt::CancellationToken never;
  auto done = asio::co_spawn(io, after_one_store(watch, never), asio::use_future);
  io.poll();
  watch.store(1);
  for (int i = 0; i < 20 && done.wait_for(0s) != std::future_status::ready; ++i) {
    io.restart();
    io.poll();
  }
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready) << "the race is held open by a losing arm";
  EXPECT_EQ(done.get(), 1u);
}

// An optional arm that is absent never wins and ends with the race; one that is there is its
// arm, in its declared place.
TEST(FirstOf, AnOptionalArmIsItsArmOrAWaitThatNeverEnds) {
  auto runtime = make_runtime();
  auto wins = block_on(*runtime, []() -> asio::awaitable<std::vector<std::size_t>> {
    std::vector<std::size_t> wins;
    rt::CancellationToken never;
    rt::CancellationToken cancelled;
    cancelled.cancel();
    auto clock = rt::Clock::steady();
    for (int i = 0; i < 50; ++i) {
      auto absent = std::optional<rt::race_detail::ClockArm>();
      auto due = std::optional(rt::arm::timer(*clock, clock->now() + 1ms));
      auto raced = rt::first_of(rt::Race::Fair, rt::arm::cancelled(never), rt::arm::optional(std::move(absent)),
                                rt::arm::optional(std::move(due)));
      wins.push_back((co_await std::move(raced)).index());
    }
    auto no_task = std::optional<asio::awaitable<int>>();
    auto fixed = rt::first_of(rt::Race::Fixed, rt::arm::optional(std::move(no_task)),
                              rt::arm::optional(std::optional(rt::arm::cancelled(cancelled))), arm(Arm::Ready, 2));
    wins.push_back((co_await std::move(fixed)).index());
    co_return wins;
  }());
  ASSERT_EQ(wins.size(), 51u);
  for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(wins[i], 2u) << "race " << i;
  EXPECT_EQ(wins[50], 1u) << "the present arm in its declared place";
}

// A race whose present arm ends with its wait dropped (its context going down) ends too, with an
// absent arm beside it: nothing stays suspended.
TEST(FirstOf, AnAbsentArmDoesNotHoldARaceWhoseOtherArmEndsWithItsContext) {
  asio::io_context io;
  auto sentinel = std::make_shared<int>(0);
  const std::weak_ptr<int> alive = sentinel;
  rt::Notify notify;
  auto waiter = std::make_unique<rt::Notify::Waiter>(notify.waiter());
  auto waiting = [](std::shared_ptr<int> held, rt::Notify::Waiter& w) -> asio::awaitable<void> {
    auto absent = std::optional<rt::race_detail::ClockArm>();
    auto raced = rt::first_of(rt::Race::Fair, rt::arm::notified(w), rt::arm::optional(std::move(absent)));
    co_await std::move(raced);
    (void)held;
  };
  asio::co_spawn(io, waiting(std::move(sentinel), *waiter), asio::detached);
  io.poll();
  EXPECT_FALSE(alive.expired()) << "the race waits";
  waiter.reset();  // the wait is dropped
  io.restart();
  io.poll();
  EXPECT_TRUE(alive.expired()) << "the race and its caller ended";
}

}  // namespace common_rt_first_of_test
