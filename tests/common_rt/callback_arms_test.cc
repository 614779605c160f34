// Races over callback arms: the promises of the selects and deadlines, with waits that register a
// callback instead of running a coroutine of their own.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/rt/cancellation.h"
#include "common/rt/channel.h"
#include "common/rt/clock.h"
#include "common/rt/deadline.h"
#include "common/rt/notify.h"
#include "common/rt/oneshot.h"
#include "common/rt/select.h"
#include "common_rt/support.h"

namespace common_rt_callback_arms_test {
namespace asio = boost::asio;
namespace rt = common::rt;
namespace arm = common::rt::arm;
using namespace std::chrono_literals;
using namespace common_rt_test;

// True when `n` holds no registered waiter: a notify_one() then stores its permit, which a fresh
// wait takes at once (a waiter left behind by a race would have taken it instead).
asio::awaitable<bool> holds_no_waiter(rt::Notify& n) {
  n.notify_one();
  auto w = n.waiter();
  auto r = co_await rt::with_deadline(w.wait(), 2s);
  co_return r.has_value();
}

// A value that is there when the deadline or the token is too is the race's: a receive never
// drops an item, whichever arm the race looks at first.
TEST(CallbackArms, AValueReadyWithTheDeadlineOrTheTokenIsKept) {
  auto runtime = make_runtime();
  auto faults = block_on(*runtime, []() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> faults;
    rt::CancellationToken cancelled;
    cancelled.cancel();
    auto clock = std::make_shared<rt::ManualClock>();
    for (int round = 0; round < 50; ++round) {
      auto [tx, rx] = rt::bounded_channel<int>(4);
      (void)tx.try_send(round);
      auto timed = co_await rt::with_deadline(arm::receive(rx), 0ms);
      if (!timed || *timed != std::optional<int>(round)) faults.push_back("deadline dropped the item");
      (void)tx.try_send(round + 1);
      auto tokened = co_await rt::until_cancelled(arm::receive(rx), cancelled);
      if (!tokened || *tokened != std::optional<int>(round + 1)) faults.push_back("token dropped the item");
      auto [otx, orx] = rt::oneshot::channel<int>();
      (void)otx.send(7);
      auto shot = co_await rt::with_timer(arm::receive(orx), arm::timer(*clock, clock->now()));
      if (!shot || !*shot || **shot != 7) faults.push_back("timer dropped the one-shot value");
      rt::Notify n;
      auto w = n.waiter();
      n.notify_waiters();
      auto woken = co_await rt::until_cancelled(arm::notified(w), cancelled);
      if (!woken) faults.push_back("token won over a notified waiter");
    }
    // Nothing queued: the early arm tells.
    auto [tx, rx] = rt::bounded_channel<int>(1);
    auto none = co_await rt::until_cancelled(arm::receive(rx), cancelled);
    if (none) faults.push_back("an empty channel gave an item");
    co_return faults;
  }());
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
}

// A sender on a plain thread sends and cancels at the same moment, over and over, while the task
// races its receive against the token: every item is received once, by the race or afterwards.
TEST(CallbackArms, AnItemAndACancellationFromAnotherThreadAtTheSameMomentLoseNothing) {
  auto runtime = make_runtime();
  constexpr int kRounds = 2'000;
  auto [tx, rx] = rt::unbounded_channel<int>();
  std::vector<rt::CancellationToken> tokens(kRounds);
  std::atomic<int> round{-1};
  std::thread sender([&, tx = std::move(tx)]() mutable {
    for (int i = 0; i < kRounds; ++i) {
      while (round.load() < i) std::this_thread::yield();
      (void)tx.send(i);
      tokens[i].cancel();
    }
  });
  // Each round waits for the sender thread to be scheduled: on a loaded machine the rounds take
  // far longer than block_on's bound, which is for a task that may hang, not for a slow one.
  auto receiving = [](rt::Receiver<int>& rx, std::vector<rt::CancellationToken>& tokens,
                      std::atomic<int>& round) -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    for (int i = 0; i < kRounds; ++i) {
      round.store(i);
      auto r = co_await rt::until_cancelled(arm::receive(rx), tokens[i]);
      if (r && *r) got.push_back(**r);
      if (!r) {
        // Cancelled: the item is still queued (or on its way).
        auto item = co_await rt::with_deadline(arm::receive(rx), 5s);
        if (item && *item) got.push_back(**item);
      }
    }
    co_return got;
  };
  auto done = asio::co_spawn(runtime->executor(), receiving(rx, tokens, round), asio::use_future);
  EXPECT_EQ(done.wait_for(300s), std::future_status::ready);
  auto got = done.get();
  sender.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kRounds));
  for (int i = 0; i < kRounds; ++i) ASSERT_EQ(got[i], i);
}

// The losers' registrations are gone when the race returns, whichever kind they are, also after
// 10,000 races: the Notify, the clock's moves and the channel hold no waiter of theirs.
TEST(CallbackArms, TheLosersRegistrationsAreGoneWhenTheRaceReturns) {
  auto runtime = make_runtime();
  auto faults = block_on(*runtime, []() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> faults;
    rt::Notify never;
    rt::CancellationToken token;
    auto clock = std::make_shared<rt::ManualClock>();
    auto [tx, rx] = rt::bounded_channel<int>(1);
    auto [otx, orx] = rt::oneshot::channel<int>();
    for (int i = 0; i < 10'000; ++i) {
      auto w = never.waiter();
      auto kind = i % 3;
      if (kind == 0) {
        // Ready at once: the race takes it without waiting.
        rt::CancellationToken done;
        done.cancel();
        auto first = co_await rt::first_of(rt::Race::Fixed, arm::notified(w), arm::timer(*clock, clock->now() + 1h),
                                           arm::ready(rx), arm::receive(orx), arm::cancelled(token),
                                           arm::cancelled(done));
        if (first.index() != 5) faults.push_back("winner " + std::to_string(first.index()));
      } else {
        // Ends after every arm was registered: a timer, then a steady sleep.
        auto first = co_await rt::first_of(kind == 1 ? rt::Race::Fair : rt::Race::Fixed, arm::notified(w),
                                           arm::timer(*clock, clock->now() + 1h), arm::ready(rx), arm::receive(orx),
                                           arm::cancelled(token), arm::sleep_for(kind == 1 ? 0us : 10us));
        if (first.index() != 5) faults.push_back("winner " + std::to_string(first.index()));
      }
      if (faults.size() > 5) break;
    }
    if (!co_await holds_no_waiter(never)) faults.push_back("the Notify holds a waiter");
    if (!co_await holds_no_waiter(*clock->moves())) faults.push_back("the clock holds a waiter");
    // The channel's receiver: an item sent now is there for a plain receive.
    (void)tx.try_send(1);
    if (rx.try_receive() != std::optional<int>(1)) faults.push_back("the channel lost an item");
    co_return faults;
  }());
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
}

// Two receives ready at once: the winner's item is taken, the loser's stays queued.
TEST(CallbackArms, OnlyTheWinningReceiveTakesItsItem) {
  auto runtime = make_runtime();
  auto faults = block_on(*runtime, []() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> faults;
    auto [atx, arx] = rt::bounded_channel<int>(1);
    auto [btx, brx] = rt::bounded_channel<int>(1);
    std::array<int, 2> wins{};
    for (int i = 0; i < 400; ++i) {
      (void)atx.try_send(1);
      (void)btx.try_send(2);
      auto first = co_await rt::first_of(rt::Race::Fair, arm::receive(arx), arm::receive(brx));
      ++wins[first.index()];
      auto& loser = first.index() == 0 ? brx : arx;
      if (!loser.try_receive()) faults.push_back("the loser's item went");
      if ((first.index() == 0 ? arx : brx).try_receive()) faults.push_back("the winner's item stayed");
    }
    if (wins[0] < 120 || wins[1] < 120) faults.push_back("unfair: " + ::testing::PrintToString(wins));
    co_return faults;
  }());
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
}

// The caller's abort reaches every arm: as a deadline's (a dropping abort), the race ends with the
// deadline and holds nothing; as a plain one, the race ends with operation_aborted.
TEST(CallbackArms, TheCallersAbortEndsEveryArm) {
  auto runtime = make_runtime();
  rt::Notify never;
  auto clock = std::make_shared<rt::ManualClock>();
  auto [tx, rx] = rt::bounded_channel<int>(1);
  rt::CancellationToken token;
  auto race = [&]() {
    auto w = std::make_shared<rt::Notify::Waiter>(never.waiter());
    return [](std::shared_ptr<rt::Notify::Waiter> w, rt::Receiver<int>& rx, rt::CancellationToken token,
              std::shared_ptr<rt::ManualClock> clock) -> asio::awaitable<std::size_t> {
      auto first = co_await rt::first_of(rt::Race::Fixed, arm::notified(*w), arm::receive(rx), arm::cancelled(token),
                                         arm::timer(*clock, clock->now() + 1h), arm::sleep_for(1h));
      co_return first.index();
    }(w, rx, token, clock);
  };
  auto elapsed = block_on(*runtime, [](auto raced) -> asio::awaitable<bool> {
    auto r = co_await rt::with_deadline(std::move(raced), 5ms);
    co_return !r.has_value();
  }(race()));
  EXPECT_TRUE(elapsed);
  EXPECT_TRUE(block_on(*runtime, holds_no_waiter(never)));
  EXPECT_TRUE(block_on(*runtime, holds_no_waiter(*clock->moves())));

  // A plain abort from the task's strand.
  auto strand = asio::make_strand(runtime->executor());
  asio::cancellation_signal signal;
  auto ended = asio::co_spawn(strand, race(), asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  std::this_thread::sleep_for(2ms);  // mostly suspended by then; an abort before the wait is kept too
  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_THROW(ended.get(), boost::system::system_error);
  EXPECT_TRUE(block_on(*runtime, holds_no_waiter(never)));
}

// Many races on a four-thread runtime and on a shard (whose deadlines share one heap), each
// between a waiter and a one-shot that a plain thread fires and a steady timer due at about the
// same moment: each ends exactly once, and a one-shot value that the race did not take is still
// there.
void races_against_an_outside_thread(rt::Runtime& runtime) {
  constexpr int kRaces = 64;
  std::vector<std::unique_ptr<rt::Notify>> notifies;
  std::vector<rt::oneshot::Sender<int>> senders;
  std::vector<std::future<bool>> done;
  for (int i = 0; i < kRaces; ++i) {
    notifies.push_back(std::make_unique<rt::Notify>());
    auto [otx, orx] = rt::oneshot::channel<int>();
    senders.push_back(std::move(otx));
    done.push_back(asio::co_spawn(runtime.executor(),
                                  [](rt::Notify& n, rt::oneshot::Receiver<int> rx, bool fair) -> asio::awaitable<bool> {
                                    auto w = n.waiter();
                                    auto first = co_await rt::first_of(fair ? rt::Race::Fair : rt::Race::Fixed,
                                                                       arm::notified(w), arm::receive(rx),
                                                                       arm::sleep_for(1ms));
                                    if (first.index() == 1) co_return std::get<1>(first) == 5;
                                    // Not taken: still there, or on its way.
                                    auto later = co_await rt::with_deadline(arm::receive(rx), 10s);
                                    co_return later && *later && **later == 5;
                                  }(*notifies[i], std::move(orx), i % 2 == 0),
                                  asio::use_future));
  }
  std::thread firer([&] {
    std::this_thread::sleep_for(1ms);
    for (int i = 0; i < kRaces; ++i) {
      notifies[i]->notify_one();
      (void)senders[i].send(5);
    }
  });
  for (auto& f : done) {
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(f.get());
  }
  firer.join();
}

TEST(CallbackArms, ConcurrentRacesAgainstAnOutsideThread) {
  for (const bool shard : {false, true}) {
    SCOPED_TRACE(shard ? "one shard" : "four threads");
    std::unique_ptr<rt::Runtime> runtime;
    if (shard) {
      auto made = rt::Runtime::create({.name = "rt-shard", .shards = 1, .blocking_threads = 1});
      ASSERT_TRUE(made) << made.error();
      runtime = std::move(*made);
    } else {
      runtime = make_runtime();
    }
    races_against_an_outside_thread(*runtime);
  }
}

// One datagram from `peer` to `to`, once the caller has gone on to its wait.
asio::awaitable<void> send_later(asio::io_context& io, asio::ip::udp::socket& peer, asio::ip::udp::endpoint to) {
  co_await asio::post(io, asio::use_awaitable);
  (void)co_await peer.async_send_to(asio::buffer("x", 1), to, asio::use_awaitable);
}

// A socket's readiness arm: it wins when a datagram comes and takes nothing (the datagram is
// still there to read); losing, its abort cancels its own wait alone, so a receive that another
// task has on the same socket still gets the next datagram. One thread: the socket's operations
// are started from one.
TEST(CallbackArms, ASocketWaitTakesNothingAndItsAbortLeavesTheSocketsOtherOperations) {
  asio::io_context io(1);
  const asio::ip::udp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  asio::ip::udp::socket socket(io, loopback), peer(io, loopback);
  const auto to = socket.local_endpoint();
  auto [otx, orx] = rt::oneshot::channel<std::size_t>();
  // (Named: a lambda coroutine's captures live in the lambda, which must outlive the run.)
  auto body = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> faults;
    rt::Notify never;
    for (int i = 0; i < 50; ++i) {
      auto w = never.waiter();
      // Sent while the race waits: the socket arm wins, the datagram stays queued.
      asio::co_spawn(io, send_later(io, peer, to), asio::detached);
      auto first = co_await rt::first_of(rt::Race::Fair, arm::notified(w),
                                         arm::socket_ready(socket, asio::ip::udp::socket::wait_read),
                                         arm::sleep_for(5s));
      if (first.index() != 1) faults.push_back("winner " + std::to_string(first.index()));
      std::array<char, 4> got{};
      boost::system::error_code ec;
      const auto n = socket.receive(asio::buffer(got), 0, ec);
      if (ec || n != 1) faults.push_back("the datagram went with the wait");
      if (faults.size() > 5) break;
    }
    // Losing to a timer while a receive is outstanding on the same socket.
    std::array<char, 4> buffer{};
    socket.async_receive(asio::buffer(buffer), [tx = std::move(otx)](boost::system::error_code ec, std::size_t n) mutable {
      (void)tx.send(ec ? 0 : n);
    });
    auto lost = co_await rt::first_of(rt::Race::Fixed, arm::socket_ready(socket, asio::ip::udp::socket::wait_read),
                                      arm::sleep_for(1ms));
    if (lost.index() != 1) faults.push_back("the socket arm won with nothing sent");
    (void)co_await peer.async_send_to(asio::buffer("yz", 2), to, asio::use_awaitable);
    auto received = co_await rt::with_deadline(arm::receive(orx), 5s);
    if (!received || !*received) {
      faults.push_back("the other receive never ended");
    } else if (**received != 2) {
      faults.push_back("the other receive got " + std::to_string(**received));
    }
    co_return faults;
  };
  auto faults = asio::co_spawn(io, body(), asio::use_future);
  io.run();
  const auto found = faults.get();
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

// On an io_context made for one thread the race runs on the caller's own executor, with no
// strand of its own; the promises hold there too.
TEST(CallbackArms, AOneThreadContextRacesWithoutAStrand) {
  asio::io_context io(1);
  EXPECT_TRUE(rt::deadline_detail::serialised(io.get_executor()) == asio::any_io_executor(io.get_executor()));
  asio::io_context shared;
  EXPECT_FALSE(rt::deadline_detail::serialised(shared.get_executor()) == asio::any_io_executor(shared.get_executor()));
  auto [tx, rx] = rt::bounded_channel<int>(1);
  auto got = asio::co_spawn(io, [](rt::Receiver<int>& rx) -> asio::awaitable<int> {
    int sum = 0;
    for (int i = 0; i < 100; ++i) {
      auto r = co_await rt::with_deadline(arm::receive(rx), 1s);
      if (r && *r) sum += **r;
    }
    co_return sum;
  }(rx), asio::use_future);
  asio::co_spawn(io, [](rt::BoundedSender<int> tx) -> asio::awaitable<void> {
    for (int i = 0; i < 100; ++i) (void)co_await tx.send(1);
  }(std::move(tx)), asio::detached);
  io.run();
  EXPECT_EQ(got.get(), 100);
}

// The deadlines of a shard's races share one heap behind one timer, which moves only to an
// earlier deadline. Each race below starts `start` after the first (its deadline `until` after
// the first's start) and is won by an event `event` after the first's start, or by its deadline.
// Deadlines end their races in their order and never early, whether the timer waits for them
// already or is moved back to them, or their earlier neighbour in the heap was taken out by its
// event; and a deadline whose race was won by its event keeps nothing waiting, so the context's
// run returns long before it.
TEST(CallbackArms, AShardsDeadlinesEndInTheirOrderNeverEarlyAndLeaveNothingWhenTheyLose) {
  struct Case {
    const char* name;
    std::chrono::milliseconds start, until, event;  // event 0: none
  };
  const Case cases[] = {
      {"last", 0ms, 300ms, 0ms},
      {"taken out while the timer waits for it", 0ms, 100ms, 1ms},
      {"behind the armed one", 0ms, 200ms, 0ms},
      {"lost, far out", 0ms, 10s, 1ms},
      {"added later, before the armed one", 50ms, 70ms, 0ms},
      {"added later, behind it", 50ms, 150ms, 0ms},
      {"two at one moment, first", 0ms, 250ms, 0ms},
      {"two at one moment, second", 0ms, 250ms, 0ms},
      // Taken out once the timer waits for it alone: the timer's wake-up finds nothing due and
      // arms the next. (Its event comes 30 ms before it: a thread held up longer may see both due
      // at once, and the deadline win.)
      {"taken out as the timer's next", 0ms, 140ms, 110ms},
  };
  struct Ended {
    std::string name;
    std::size_t winner;
    bool early;
  };
  asio::io_context io(1);
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<Ended> ended;
  auto racer = [&](Case c) -> asio::awaitable<void> {
    if (c.start > 0ms) {
      asio::steady_timer pause(io, t0 + c.start);
      co_await pause.async_wait(asio::use_awaitable);
    }
    auto event = std::make_shared<rt::Notify>();
    if (c.event > 0ms) {
      asio::co_spawn(io, [](asio::io_context& io, std::shared_ptr<rt::Notify> n, std::chrono::steady_clock::time_point at) -> asio::awaitable<void> {
        asio::steady_timer pause(io, at);
        co_await pause.async_wait(asio::use_awaitable);
        n->notify_one();
      }(io, event, t0 + c.event), asio::detached);
    }
    auto w = event->waiter();
    const auto until = t0 + c.until;
    auto first = co_await rt::first_of(rt::Race::Fixed, arm::notified(w), arm::sleep_until(until));
    ended.push_back({c.name, first.index(), std::chrono::steady_clock::now() < until});
  };
  for (const Case& c : cases) asio::co_spawn(io, racer(c), asio::detached);
  io.run();
  const auto took = std::chrono::steady_clock::now() - t0;

  EXPECT_LT(took, 5s) << "a lost deadline kept the context's run going";
  ASSERT_EQ(ended.size(), std::size(cases));
  std::vector<std::string> by_deadline, expected;
  for (const Ended& e : ended) {
    const Case& c = *std::find_if(std::begin(cases), std::end(cases), [&](const Case& k) { return e.name == k.name; });
    if (c.until - c.event > 30ms) {
      EXPECT_EQ(e.winner, c.event > 0ms ? 0u : 1u) << e.name;
    }
    EXPECT_FALSE(e.winner == 1 && e.early) << e.name << " ended before its deadline";
    if (e.winner == 1 && c.event == 0ms) by_deadline.push_back(e.name);
  }
  for (const char* name : {"added later, before the armed one", "added later, behind it", "behind the armed one",
                           "two at one moment, first", "two at one moment, second", "last"})
    expected.push_back(name);
  EXPECT_EQ(by_deadline, expected);
}

// A shard that goes down with races waiting on their deadlines (and on other arms) lets their
// frames go, as it does with every other wait: nothing is resumed, nothing is left.
TEST(CallbackArms, AShardGoingDownWithDeadlinesWaitingLetsTheirFramesGo) {
  auto frames = std::make_shared<int>(0);
  {
    rt::Notify never;  // outlives the context
    asio::io_context io(1);
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(io, [](rt::Notify& n, [[maybe_unused]] std::shared_ptr<int> frames, int i) -> asio::awaitable<void> {
        auto w = n.waiter();
        (void)co_await rt::first_of(rt::Race::Fixed, arm::notified(w), arm::sleep_for(1h + i * 1s));
        ADD_FAILURE() << "resumed as its context went down";
      }(never, frames, i), asio::detached);
    }
    io.poll();
    EXPECT_EQ(frames.use_count(), 4);
  }
  EXPECT_EQ(frames.use_count(), 1);
}

// A condition a loop's kept wait watches: a number that a notify of `changed` says may have moved,
// and the registrations the wait has made on it.
struct KeptFlag {
  rt::Notify changed;
  std::atomic<int> value{0};
  std::atomic<int> registrations{0};
  rt::KeptWait wait() {
    return rt::KeptWait::when([this] {
      ++registrations;
      return changed.waiter();
    }, [this] { return value.load() != 0; });
  }
  void raise() {
    value.fetch_add(1);
    changed.notify_waiters();
  }
};

// Where a loop's races run: an io_context made for one thread (a shard), a strand on a pool, and a
// pool without a strand (each race then makes a strand of its own).
enum class KeptPlace { Shard, Strand, Pool };

asio::any_io_executor executor_at(KeptPlace place, asio::io_context& shard, common::rt::Runtime& runtime) {
  switch (place) {
    case KeptPlace::Shard: return shard.get_executor();
    case KeptPlace::Strand: return asio::make_strand(runtime.executor());
    case KeptPlace::Pool: break;
  }
  return runtime.executor();
}

// The races of one loop over a kept wait that keeps losing: it registers once for all of them, a
// change between two races ends the next one, the change once taken does not end another, and
// once the wait is let go its Notify holds nothing. A form that registers at every race fails the
// count; one that lets a change between races pass unseen never ends its race (its deadline wins).
TEST(KeptWait, ALoopsLosingArmRegistersOnceAndSeesEveryChangeBetweenItsRaces) {
  for (auto place : {KeptPlace::Shard, KeptPlace::Strand, KeptPlace::Pool}) {
    SCOPED_TRACE(static_cast<int>(place));
    asio::io_context shard(1);
    auto runtime = make_runtime();
    asio::any_io_executor ex = executor_at(place, shard, *runtime);
    KeptFlag flag;
    auto faults = asio::co_spawn(ex, [&]() -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> faults;
      auto executor = co_await asio::this_coro::executor;
      auto [tx, rx] = rt::bounded_channel<int>(1);
      {
        auto kept = flag.wait();
        // Won by an item sent once the race waits.
        for (int i = 0; i < 200; ++i) {
          asio::post(executor, [&tx, i] { (void)tx.try_send(i); });
          auto first = co_await rt::first_of(rt::Race::Fixed, arm::kept(kept), arm::receive(rx), arm::sleep_for(10s));
          if (first.index() != 1) faults.push_back("the item's race ended by " + std::to_string(first.index()));
        }
        if (place != KeptPlace::Pool && flag.registrations != 1)
          faults.push_back(std::to_string(flag.registrations.load()) + " registrations for 200 races");
        // Changed between two races, with its notification run before the next race, or still on
        // its way when it starts.
        for (bool run_first : {true, false}) {
          flag.raise();
          if (run_first) co_await asio::post(executor, asio::use_awaitable);
          auto first = co_await rt::first_of(rt::Race::Fixed, arm::kept(kept), arm::receive(rx), arm::sleep_for(10s));
          if (first.index() != 0) faults.push_back("a change between races ended it by " + std::to_string(first.index()));
          flag.value = 0;  // taken
          asio::post(executor, [&tx] { (void)tx.try_send(7); });
          auto next = co_await rt::first_of(rt::Race::Fixed, arm::kept(kept), arm::receive(rx), arm::sleep_for(10s));
          if (next.index() != 1) faults.push_back("a change taken ended another race by " + std::to_string(next.index()));
          // And a change while a race waits still ends it.
          asio::post(executor, [&flag] { flag.raise(); });
          auto waited = co_await rt::first_of(rt::Race::Fixed, arm::kept(kept), arm::receive(rx), arm::sleep_for(10s));
          if (waited.index() != 0) faults.push_back("a change while waiting ended it by " + std::to_string(waited.index()));
          flag.value = 0;
        }
        // Let go while its wait stands, after a race it lost.
        asio::post(executor, [&tx] { (void)tx.try_send(8); });
        auto last = co_await rt::first_of(rt::Race::Fixed, arm::kept(kept), arm::receive(rx), arm::sleep_for(10s));
        if (last.index() != 1) faults.push_back("the last race ended by " + std::to_string(last.index()));
      }
      co_await asio::post(executor, asio::use_awaitable);  // a drop on its way arrives
      if (!co_await holds_no_waiter(flag.changed)) faults.push_back("the kept wait left a registration");
      co_return faults;
    }, asio::use_future);
    if (place == KeptPlace::Shard) shard.run();
    ASSERT_EQ(faults.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(faults.get(), std::vector<std::string>{});
  }
}

// Changes from another thread at any moment, between the races or inside them, beside items from a
// third: every change is taken by a race (a change whose notification was lost would leave its
// race waiting until its bound), every item is received, and the kept wait ends with nothing
// registered. On a pool without a strand each race renews the wait, so an old one is let go while
// its notification may be running on another worker. Run under ThreadSanitizer too.
TEST(KeptWait, ChangesFromAnotherThreadAreEachTakenOnce) {
  constexpr int kChanges = 3'000;
  constexpr int kItems = 3'000;
  for (auto place : {KeptPlace::Shard, KeptPlace::Strand, KeptPlace::Pool}) {
    SCOPED_TRACE(static_cast<int>(place));
    asio::io_context shard(1);
    auto runtime = make_runtime();
    asio::any_io_executor ex = executor_at(place, shard, *runtime);
    KeptFlag flag;
    auto [tx, rx] = rt::bounded_channel<int>(4);
    auto taken = asio::co_spawn(ex, [&flag, &rx]() -> asio::awaitable<std::pair<int, int>> {
      int changes = 0, items = 0;
      auto kept = flag.wait();
      while (changes < kChanges || items < kItems) {
        auto first = co_await rt::first_of(rt::Race::Fair, arm::kept(kept), arm::receive(rx), arm::sleep_for(10s));
        if (first.index() == 0) changes += flag.value.exchange(0);
        if (first.index() == 1) items += std::get<1>(first).has_value() ? 1 : 0;
        if (first.index() == 2) break;  // something was lost
      }
      co_return std::pair{changes, items};
    }, asio::use_future);
    std::thread shard_thread;
    if (place == KeptPlace::Shard) shard_thread = std::thread([&] { shard.run(); });
    std::thread changer([&] {
      for (int i = 0; i < kChanges; ++i) flag.raise();
    });
    std::thread sender([&] {
      for (int i = 0; i < kItems; ++i)
        while (!tx.try_send(i)) std::this_thread::yield();
    });
    changer.join();
    sender.join();
    ASSERT_EQ(taken.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(taken.get(), (std::pair{kChanges, kItems}));
    if (shard_thread.joinable()) shard_thread.join();
    auto clean = asio::co_spawn(runtime->executor(), holds_no_waiter(flag.changed), asio::use_future);
    ASSERT_EQ(clean.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(clean.get());
  }
}

// A kept wait let go while its notification is on its way (queued on the shard), while another
// thread notifies at that moment, or with its loop suspended in a race when the shard goes down:
// nothing is run on the freed wait (AddressSanitizer), nothing leaks, and nothing stays registered.
TEST(KeptWait, LettingGoWhileANotificationIsOnItsWayOrTheShardGoesDownLeavesNothing) {
  {
    asio::io_context shard(1);
    KeptFlag flag;
    std::atomic<bool> stop{false};
    std::thread changer([&] {
      while (!stop) flag.changed.notify_waiters();
    });
    auto done = asio::co_spawn(shard, [&]() -> asio::awaitable<bool> {
      auto [tx, rx] = rt::bounded_channel<int>(1);
      for (int round = 0; round < 500; ++round) {
        auto kept = flag.wait();
        asio::post(shard, [&tx] { (void)tx.try_send(1); });
        auto first = co_await rt::first_of(rt::Race::Fixed, arm::kept(kept), arm::receive(rx), arm::sleep_for(10s));
        if (first.index() != 1) co_return false;
        if (round % 2 == 0) flag.changed.notify_waiters();  // on its way as the wait goes
      }
      co_return true;
    }, asio::use_future);
    shard.run();
    stop = true;
    changer.join();
    ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
    EXPECT_TRUE(done.get());
    auto runtime = make_runtime();
    EXPECT_TRUE(block_on(*runtime, holds_no_waiter(flag.changed)));
  }
  {
    KeptFlag flag;
    auto frames = std::make_shared<int>(0);
    {
      asio::io_context shard(1);
      asio::co_spawn(shard, [&flag, frames]() -> asio::awaitable<void> {
        auto kept = flag.wait();
        rt::Notify never;
        auto w = never.waiter();
        (void)co_await rt::first_of(rt::Race::Fixed, arm::kept(kept), arm::notified(w));
      }, asio::detached);
      shard.run_one();
      EXPECT_EQ(frames.use_count(), 2);
    }
    EXPECT_EQ(frames.use_count(), 1);
    auto runtime = make_runtime();
    EXPECT_TRUE(block_on(*runtime, holds_no_waiter(flag.changed)));
  }
}

}  // namespace common_rt_callback_arms_test
