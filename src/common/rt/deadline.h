// Deadlines and cancellation around a task: the task's result, or a word on why it ended early.
//
//   auto r = co_await rt::with_deadline(fetch(), std::chrono::seconds(30));
//   if (!r) log::warn(target, "fetch ended", {{"error", r.error().text()}});   // "deadline elapsed"
//   auto s = co_await rt::until_cancelled(serve(), token);                     // "cancelled"
//
// The task races the deadline (or the token). Whichever ends first asks the other to stop through
// its cancellation slot, and the call returns once both have ended; a task that ignores the abort
// holds the call until it ends by itself. A deadline or token that loses is not resumed, as a
// select's loser (see select.h): a with_timer timer must only wait. The outcome:
//   - the task ended with a value: that value, even when the deadline or the token came at the
//     same moment, so `until_cancelled(rx.receive(), token)` never drops an item it received;
//   - the deadline or the token came first and the task then threw (its abort): DeadlineElapsed
//     or Cancelled;
//   - the task threw first, or the caller's own cancellation stopped both: the task's exception.
//
// The task may be a callback arm (race.h: a channel's receive, a Notify waiter, a token), which
// the race waits on without a coroutine of its own; the deadline's timer and the token always are.
//
// Both branches run on one strand: the caller's when it already serialises (a strand, a
// one-thread io_context), else a new one made from the caller's executor. An abort is thus never delivered while the other branch runs on
// another thread, which makes these helpers safe on a multi-threaded Runtime (Asio's own `||` is
// not: its branches run unserialised on the caller's executor). Work the task spawns on
// `this_coro::executor` shares that strand; spawn work meant to run in parallel on the runtime's
// executor.
//
// Include only in files that use it: it pulls in Asio's co_spawn and steady timer.
#pragma once

#include <chrono>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/cancellation.h"
#include "common/rt/race.h"

namespace common::rt {

struct DeadlineElapsed {
  std::string_view text() const { return "deadline elapsed"; }
};
struct Cancelled {
  std::string_view text() const { return "cancelled"; }
};

namespace deadline_detail {

template <typename Task>
using TaskValue = typename race_detail::ArmOf<Task>::value_type;

// The task (an awaitable or a callback arm) raced by `early`, which only ends by itself or by
// its abort.
template <typename Early, typename Task, typename EarlyArm>
boost::asio::awaitable<common::Result<TaskValue<Task>, Early>> race_of(Task task, EarlyArm early) {
  using Out = common::Result<TaskValue<Task>, Early>;
  return race_detail::run<Out>(race_detail::AsTaskResult<Out, Early>{}, race_detail::Rule::Task, 0, false,
                               race_detail::as_arm(std::move(task)), race_detail::as_arm(std::move(early)));
}

// The form of the guards that race a task against a coroutine of their own.
template <typename T, typename Early>
boost::asio::awaitable<common::Result<T, Early>> race(boost::asio::awaitable<T> task, boost::asio::awaitable<void> early) {
  return race_of<Early>(std::move(task), std::move(early));
}

}  // namespace deadline_detail

template <typename T>
boost::asio::awaitable<common::Result<T, DeadlineElapsed>> with_deadline(boost::asio::awaitable<T> task,
                                                                        std::chrono::steady_clock::duration timeout) {
  return deadline_detail::race_of<DeadlineElapsed>(std::move(task), arm::sleep_for(timeout));
}
template <race_detail::CallbackArm A>
boost::asio::awaitable<common::Result<typename A::value_type, DeadlineElapsed>> with_deadline(
    A task, std::chrono::steady_clock::duration timeout) {
  return deadline_detail::race_of<DeadlineElapsed>(std::move(task), arm::sleep_for(timeout));
}

// The same race against a timer of the caller's: a Clock's sleep_until as a task, or, without a
// coroutine of its own, arm::timer(clock, until).
template <typename T>
boost::asio::awaitable<common::Result<T, DeadlineElapsed>> with_timer(boost::asio::awaitable<T> task,
                                                                     boost::asio::awaitable<void> timer) {
  return deadline_detail::race_of<DeadlineElapsed>(std::move(task), std::move(timer));
}
template <typename Task, race_detail::CallbackArm Timer>
boost::asio::awaitable<common::Result<deadline_detail::TaskValue<Task>, DeadlineElapsed>> with_timer(Task task,
                                                                                                   Timer timer) {
  return deadline_detail::race_of<DeadlineElapsed>(std::move(task), std::move(timer));
}

template <typename T>
boost::asio::awaitable<common::Result<T, Cancelled>> until_cancelled(boost::asio::awaitable<T> task,
                                                                   CancellationToken token) {
  return deadline_detail::race_of<Cancelled>(std::move(task), arm::cancelled(std::move(token)));
}
template <race_detail::CallbackArm A>
boost::asio::awaitable<common::Result<typename A::value_type, Cancelled>> until_cancelled(A task,
                                                                                       CancellationToken token) {
  return deadline_detail::race_of<Cancelled>(std::move(task), arm::cancelled(std::move(token)));
}

// Waits for `d`, or less when the token is cancelled first; false when cancelled.
boost::asio::awaitable<bool> sleep_unless_cancelled(std::chrono::steady_clock::duration d, CancellationToken token);

}  // namespace common::rt
