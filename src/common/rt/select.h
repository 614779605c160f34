// select_random: waits for the first of two tasks, starting them in an order drawn at random each
// time, so that when both are ready at once neither side wins every time (a loop that selects
// over a busy source and a timer still sees the timer).
//
//   auto first = co_await rt::select_random(tasks.wait_ended(), clock.sleep_until(stagger));
//   if (first.index() == 1) start_next();                  // the timer; else a task has ended
//
// The task that ends first gives the result (a void task gives std::monostate); its exception, if
// it threw, is thrown again. The other is aborted through its cancellation slot and awaited. Both
// may have ended by then (each starts at once and may end before its first wait), and the
// loser's value is dropped: hand in only tasks whose ending takes or changes nothing (a timer, a
// Notify wait, TaskSet::wait_ended). A loser suspended in such a wait of this runtime is not
// resumed: its frames are destroyed, so no abort is thrown through them and a catch in it does
// not run. Both run on one strand (the caller's when it is one), as the deadline helpers do.
//
// select_biased: the same wait with a fixed priority: `a` starts first, and when both have ended
// by the time the select looks, `a` wins. Before it starts either task it spends one unit of the
// thread's cooperative budget; when the budget is spent it yields to the executor first (and
// refills it), so that a loop whose arms are always ready at once still lets other tasks run.
//
//   auto first = co_await rt::select_biased(control.ready(), packets.ready());   // control first
//
// Include only in files that use it: it pulls in Asio's co_spawn.
#pragma once

#include <array>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/rt/deadline.h"

namespace common::rt {

namespace select_detail {

template <typename T>
using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename T>
boost::asio::awaitable<std::optional<Value<T>>> as_optional(boost::asio::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    co_return std::optional<std::monostate>(std::monostate{});
  } else {
    co_return std::optional<T>(co_await std::move(task));
  }
}

// The coin of each select; true: the second task starts first.
bool second_first();

template <typename A, typename B>
using Result = std::variant<Value<A>, Value<B>>;

template <typename A, typename B>
Result<A, B> pick(bool a_won, const std::exception_ptr& a_failed, std::optional<Value<A>>& a,
                  const std::exception_ptr& b_failed, std::optional<Value<B>>& b) {
  if (a_won) {
    if (a_failed) std::rethrow_exception(a_failed);
    return Result<A, B>(std::in_place_index<0>, std::move(*a));
  }
  if (b_failed) std::rethrow_exception(b_failed);
  return Result<A, B>(std::in_place_index<1>, std::move(*b));
}

template <typename A, typename B>
boost::asio::awaitable<Result<A, B>> select_here(boost::asio::awaitable<A> a, boost::asio::awaitable<B> b,
                                                  bool b_first, bool a_preferred = false) {
  namespace asio = boost::asio;
  auto strand = co_await asio::this_coro::executor;
  // Both arms are waits whose ending takes nothing: the loser may end unfinished.
  // (Named values: g++ 12 destroys temporaries inside a co_await twice.)
  auto a_arm = as_optional(std::move(a));
  auto b_arm = as_optional(std::move(b));
  const std::array<bool, 2> droppable{true, true};
  const auto rule = a_preferred ? deadline_detail::RaceRule::FirstPreferA : deadline_detail::RaceRule::First;
  auto raced = deadline_detail::race_two<Value<A>, Value<B>>(strand, std::move(a_arm), std::move(b_arm), b_first, rule,
                                                             droppable);
  auto end = co_await std::move(raced);
  // Preferred: `a` wins whenever it ended with its value, also after `b`.
  const bool a_won = end.first == 0 || (a_preferred && !end.a.failed && end.a.value.has_value());
  co_return pick<A, B>(a_won, end.a.failed, end.a.value, end.b.failed, end.b.value);
}

// The select with the order given (true: `b` starts first); select_random draws it.
template <typename A, typename B>
boost::asio::awaitable<Result<A, B>> select_ordered(boost::asio::awaitable<A> a, boost::asio::awaitable<B> b,
                                                    bool b_first, bool a_preferred = false) {
  auto caller = co_await boost::asio::this_coro::executor;
  auto strand = deadline_detail::serialised(caller);
  std::optional<Result<A, B>> outcome;
  auto work = deadline_detail::store_into(outcome, select_here(std::move(a), std::move(b), b_first, a_preferred));
  if (strand == caller) {
    co_await std::move(work);
  } else {
    co_await deadline_detail::on_strand(std::move(strand), std::move(work));
  }
  co_return std::move(*outcome);
}

// Takes one unit of the thread's cooperative budget (128 units); when it was the last, yields to
// the executor and refills the budget.
boost::asio::awaitable<void> consume_budget();

}  // namespace select_detail

template <typename A, typename B>
boost::asio::awaitable<select_detail::Result<A, B>> select_biased(boost::asio::awaitable<A> a,
                                                                  boost::asio::awaitable<B> b) {
  co_await select_detail::consume_budget();
  co_return co_await select_detail::select_ordered(std::move(a), std::move(b), false, true);
}

template <typename A, typename B>
boost::asio::awaitable<select_detail::Result<A, B>> select_random(boost::asio::awaitable<A> a,
                                                                  boost::asio::awaitable<B> b) {
  return select_detail::select_ordered(std::move(a), std::move(b), select_detail::second_first());
}

}  // namespace common::rt
