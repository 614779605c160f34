// The cost of one race (a select, a deadline, a token) in ns and heap allocations per wait, on one
// thread: a racing task suspends with its arms registered and a second task sends the item that
// wins, so each wait registers, wakes and lets go of its losers. Two forms of the same race: the
// callback arms (a Notify waiter, a token, a channel receive, a timer registered in the race's
// frame) and the coroutine arms (each arm an awaitable, run as a spawned coroutine of its own,
// as every race did before the callback arms).
//
//   build/bench/bench/wait_bench
//
// Compiled with WAIT_BENCH_COROUTINE_ARMS_ONLY it measures only the coroutine forms, and so builds
// against a tree without the callback arms: the same figures before and after a change.
#include <atomic>
#include <chrono>
#include <cstdint>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/rt/cancellation.h"
#include "common/rt/channel.h"
#include "common/rt/deadline.h"
#include "common/rt/notify.h"
#include "common/rt/select.h"
#include "support/allocation_counter.h"

namespace {

namespace asio = boost::asio;
namespace rt = common::rt;
using namespace std::chrono_literals;

enum class Form { Bare, FirstOfArms, FirstOfTasks, DeadlineArm, DeadlineTask, TokenArm, TokenTask, TokenNotifyArms, TokenNotifyKept };

// The loop's own waits on the token and on a Notify nobody notifies, kept registered across its
// races (rt::KeptWait) for the kept form.
#ifndef WAIT_BENCH_COROUTINE_ARMS_ONLY
struct KeptLosers {
  rt::KeptWait token;
  rt::KeptWait never;
  static KeptLosers make(rt::Notify& never, const rt::CancellationToken& token) {
    return {rt::KeptWait::cancelled(token), rt::KeptWait::when([&never] { return never.waiter(); }, [] { return false; })};
  }
};
#else
struct KeptLosers {
  static KeptLosers make(rt::Notify&, const rt::CancellationToken&) { return {}; }
};
#endif

asio::awaitable<bool> one_race(Form form, rt::Receiver<int>& rx, rt::Notify& never, const rt::CancellationToken& token,
                               KeptLosers& kept) {
  switch (form) {
    case Form::Bare: co_return (co_await rx.receive()).has_value();
#ifndef WAIT_BENCH_COROUTINE_ARMS_ONLY
    case Form::FirstOfArms: {
      namespace arm = common::rt::arm;
      auto w = never.waiter();
      auto first = co_await rt::first_of(rt::Race::Fixed, arm::cancelled(token), arm::receive(rx), arm::notified(w),
                                         arm::sleep_for(1h));
      co_return first.index() == 1;
    }
    case Form::DeadlineArm: co_return (co_await rt::with_deadline(common::rt::arm::receive(rx), 1h)).has_value();
    case Form::TokenArm: co_return (co_await rt::until_cancelled(common::rt::arm::receive(rx), token)).has_value();
    case Form::TokenNotifyArms: {
      namespace arm = common::rt::arm;
      auto w = never.waiter();
      auto first = co_await rt::first_of(rt::Race::Fixed, arm::cancelled(token), arm::notified(w), arm::receive(rx));
      co_return first.index() == 2;
    }
    case Form::TokenNotifyKept: {
      namespace arm = common::rt::arm;
      auto first = co_await rt::first_of(rt::Race::Fixed, arm::kept(kept.token), arm::kept(kept.never), arm::receive(rx));
      co_return first.index() == 2;
    }
#else
    case Form::TokenNotifyKept:
    case Form::TokenNotifyArms:
    case Form::FirstOfArms:
    case Form::DeadlineArm:
    case Form::TokenArm: break;
#endif
    case Form::FirstOfTasks: {
      auto w = never.waiter();
      auto first = co_await rt::first_of(rt::Race::Fixed, token.cancelled(), rx.receive(), w.wait(),
                                         rt::deadline_detail::sleep_for(1h));
      co_return first.index() == 1;
    }
    case Form::DeadlineTask: co_return (co_await rt::with_deadline(rx.receive(), 1h)).has_value();
    case Form::TokenTask: co_return (co_await rt::until_cancelled(rx.receive(), token)).has_value();
  }
  co_return false;
}

void BM_Wait(benchmark::State& state, Form form) {
  asio::io_context io(1);
  auto [tx, rx] = rt::bounded_channel<int>(1);
  rt::Notify never;
  rt::CancellationToken token;
  std::atomic<bool> done{false};
  std::uint64_t waits = 0, allocations = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto kept = KeptLosers::make(never, token);
    for (int i = 0; i < 1'000; ++i) (void)co_await one_race(form, rx, never, token, kept);  // warm
    const auto before = support::allocations();
    for (auto _ : state) {
      if (!co_await one_race(form, rx, never, token, kept)) state.SkipWithError("the wrong arm won");
      ++waits;
    }
    allocations = support::allocations() - before;
    done = true;
  }, asio::detached);
  asio::co_spawn(io, [&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
    while (!done) {
      co_await asio::post(io, asio::use_awaitable);  // the racing task suspends first
      if (done) break;
      (void)tx.try_send(1);
    }
  }, asio::detached);
  io.run();
  state.counters["allocs/wait"] = waits ? static_cast<double>(allocations) / static_cast<double>(waits) : 0.0;
}

// The same wake-up with no race: the floor the races above add to.
BENCHMARK_CAPTURE(BM_Wait, bare_receive, Form::Bare);
#ifndef WAIT_BENCH_COROUTINE_ARMS_ONLY
BENCHMARK_CAPTURE(BM_Wait, token_notify_receive_callback_arms, Form::TokenNotifyArms);
// The same race with the token's and the Notify's waits kept registered across the loop's races.
BENCHMARK_CAPTURE(BM_Wait, token_notify_receive_kept_arms, Form::TokenNotifyKept);
BENCHMARK_CAPTURE(BM_Wait, first_of_4_callback_arms, Form::FirstOfArms);
BENCHMARK_CAPTURE(BM_Wait, deadline_callback_receive, Form::DeadlineArm);
BENCHMARK_CAPTURE(BM_Wait, token_callback_receive, Form::TokenArm);
#endif
BENCHMARK_CAPTURE(BM_Wait, first_of_4_coroutine_arms, Form::FirstOfTasks);
BENCHMARK_CAPTURE(BM_Wait, deadline_coroutine_receive, Form::DeadlineTask);
BENCHMARK_CAPTURE(BM_Wait, token_coroutine_receive, Form::TokenTask);

}  // namespace

BENCHMARK_MAIN();
