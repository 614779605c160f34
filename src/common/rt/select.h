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
// first_of: the same wait over any number of arms, the one race of three or more. Fair: the
// arms start in cyclic order from one drawn uniformly from 0 to n - 1 on every call, so that
// when several are ready at once each wins as often (chained two-arm selects do not: the first
// arm of an outer select_random would win half the time). Fixed: the arms start in their
// declared order, the lowest-numbered arm that ended with its value wins, and the cooperative
// budget is spent as by select_biased. The result is a variant whose index is the arm that won;
// the other arms are aborted and have ended when it returns, under the same rules as above.
//
//   auto next = co_await rt::first_of(rt::Race::Fixed, token.cancelled(), rx.ready(), timer);
//   if (next.index() == 0) co_return;                      // cancelled, whatever else was ready
//
// Each arm is a task (an awaitable, run as a coroutine of its own) or a callback arm of race.h,
// which costs no coroutine, no allocation once warm and no exception when it loses:
//
//   auto next = co_await rt::first_of(rt::Race::Fixed, rt::arm::cancelled(token), rt::arm::ready(rx),
//                                     rt::arm::timer(*clock, due));
//
// Include only in files that use it: it pulls in Asio's co_spawn and steady timer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "common/rt/deadline.h"
#include "common/rt/race.h"

namespace common::rt {

namespace select_detail {

template <typename T>
using Value = race_detail::Value<T>;

// What an argument of a race gives: an awaitable's value, or a callback arm's.
template <typename Arg>
using ValueOf = typename race_detail::ArmOf<Arg>::value_type;

template <typename... T>
using FirstOf = std::variant<Value<T>...>;

template <typename A, typename B>
using Result = FirstOf<A, B>;

// The coin of each select; true: the second task starts first.
bool second_first();

// The start of a fair race of `n` arms, drawn uniformly from 0 to n - 1.
std::size_t fair_start(std::size_t n);

// Takes one unit of the thread's cooperative budget (128 units); when it was the last, yields to
// the executor and refills the budget.
boost::asio::awaitable<void> consume_budget();

template <typename... Arg>
boost::asio::awaitable<FirstOf<ValueOf<Arg>...>> race(race_detail::Rule rule, std::size_t start, bool spend_budget,
                                                     Arg... arms) {
  using Out = FirstOf<ValueOf<Arg>...>;
  return race_detail::run<Out>(race_detail::AsVariant<Out>{}, rule, start, spend_budget,
                               race_detail::as_arm(std::move(arms))...);
}

// The select with the order given (true: `b` starts first); select_random draws it. Preferred:
// `a` wins whenever it ended with its value, also after `b`.
template <typename A, typename B>
boost::asio::awaitable<Result<ValueOf<A>, ValueOf<B>>> select_ordered(A a, B b, bool b_first, bool a_preferred = false) {
  return race(a_preferred ? race_detail::Rule::Fixed : race_detail::Rule::First, b_first ? 1 : 0, false, std::move(a),
              std::move(b));
}

}  // namespace select_detail

template <typename A, typename B>
boost::asio::awaitable<select_detail::Result<select_detail::ValueOf<A>, select_detail::ValueOf<B>>> select_biased(A a, B b) {
  return select_detail::race(race_detail::Rule::Fixed, 0, true, std::move(a), std::move(b));
}

template <typename A, typename B>
boost::asio::awaitable<select_detail::Result<select_detail::ValueOf<A>, select_detail::ValueOf<B>>> select_random(A a, B b) {
  return select_detail::select_ordered(std::move(a), std::move(b), select_detail::second_first());
}

// How a race of several arms picks its winner among arms ready at once.
enum class Race : std::uint8_t {
  Fair,   // a start drawn uniformly on every call, then in order
  Fixed,  // the declared order
};

template <typename... Arg>
boost::asio::awaitable<select_detail::FirstOf<select_detail::ValueOf<Arg>...>> first_of(Race race, Arg... arms) {
  static_assert(sizeof...(Arg) >= 2, "a race has two arms or more");
  if (race == Race::Fixed) return select_detail::race(race_detail::Rule::Fixed, 0, true, std::move(arms)...);
  return select_detail::race(race_detail::Rule::First, select_detail::fair_start(sizeof...(Arg)), false,
                             std::move(arms)...);
}

}  // namespace common::rt
