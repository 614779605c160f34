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
// Include only in files that use it: it pulls in Asio's co_spawn.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <tuple>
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

// The start of a fair race of `n` arms, drawn uniformly from 0 to n - 1.
std::size_t fair_start(std::size_t n);

// How a race of n arms ended: the arm that won and how each arm ended.
template <typename... V>
struct ManyEnd {
  std::size_t winner = 0;
  std::tuple<deadline_detail::ArmEnd<V>...> arms;
};

// The race of n arms: the two-arm race (deadline_detail::RaceOp) with one arm ending, and one
// abort signal, per arm. The first arm to end aborts every other one still running (a dropping
// abort: they only wait), and the race completes once all have ended.
template <typename Handler, typename... V>
class ManyOp : public std::enable_shared_from_this<ManyOp<Handler, V...>> {
 public:
  static constexpr std::size_t kArms = sizeof...(V);

  ManyOp(Handler handler, boost::asio::any_io_executor strand, bool fixed)
      : handler_(std::move(handler)), strand_(std::move(strand)), fixed_(fixed) {}

  boost::asio::cancellation_slot slot(std::size_t arm) { return signals_[arm].slot(); }

  // `value` is taken only when it holds one (as RaceOp::arm_ended).
  template <std::size_t I, typename W>
  void arm_ended(std::exception_ptr failed, std::optional<W>* value, bool unfinished) {
    auto& arm = std::get<I>(end_.arms);
    arm.failed = std::move(failed);
    if (value != nullptr && value->has_value()) arm.value.emplace(std::move(**value));
    arm.unfinished = unfinished;
    valued_[I] = arm.value.has_value();
    unfinished_[I] = unfinished;
    ended_[I] = true;
    ++ended_count_;
    if (!decided_) {
      decided_ = true;
      first_ = I;
      // An arm that ended unfinished asks nothing of the others: its context is going down, or
      // an abort already reached them all. An abort may end an arm at once (its frames go
      // inside the emit): the race completes after the last emit, not inside it.
      if (!unfinished) {
        aborting_ = true;
        {
          deadline_detail::DroppingAbort drops(true);
          for (std::size_t j = 0; j < kArms; ++j)
            if (!ended_[j]) signals_[j].emit(boost::asio::cancellation_type::terminal);
        }
        aborting_ = false;
        if (ended_count_ == kArms) complete();
        return;
      }
    }
    if (ended_count_ < kArms || aborting_) return;
    if (unfinished) {
      // Called from the destruction of the arm's frames: the caller resumes from the executor.
      boost::asio::post(strand_, [self = this->shared_from_this()] { self->complete(); });
    } else {
      complete();
    }
  }

  // The caller's abort reaches every arm, as a dropping one when it came as one.
  void abort(boost::asio::cancellation_type type) {
    if (completed_) return;
    for (std::size_t i = 0; i < kArms; ++i)
      if (!ended_[i]) signals_[i].emit(type);
  }

 private:
  // Fair: the first to end. Fixed: the lowest-numbered arm that ended with its value, when one
  // comes before the first to end.
  std::size_t winner() const {
    if (!fixed_) return first_;
    for (std::size_t i = 0; i < first_; ++i)
      if (valued_[i]) return i;
    return first_;
  }

  void complete() {
    if (completed_) return;
    completed_ = true;
    Handler handler(std::move(handler_));
    end_.winner = winner();
    // Nothing to report: the caller's frames go too, unresumed (see RaceOp::complete).
    if (unfinished_[end_.winner]) return;
    auto executor = boost::asio::get_associated_executor(handler, strand_);
    boost::asio::dispatch(executor, [handler = std::move(handler), end = std::move(end_)]() mutable {
      std::move(handler)(std::move(end));
    });
  }

  Handler handler_;
  boost::asio::any_io_executor strand_;
  bool fixed_;
  std::array<boost::asio::cancellation_signal, kArms> signals_;
  std::array<bool, kArms> ended_{};
  std::array<bool, kArms> valued_{};
  std::array<bool, kArms> unfinished_{};
  std::size_t ended_count_ = 0;
  std::size_t first_ = 0;
  bool decided_ = false;
  bool aborting_ = false;
  bool completed_ = false;
  ManyEnd<V...> end_;
};

// Starts arm I of the race, bound to its abort signal and its ending.
template <typename Op, typename V, std::size_t I>
void start_arm(const std::shared_ptr<Op>& op, const boost::asio::any_io_executor& strand,
               boost::asio::awaitable<std::optional<V>>& arm) {
  boost::asio::co_spawn(strand, std::move(arm),
                        boost::asio::bind_cancellation_slot(op->slot(I), deadline_detail::ArmDone<Op, I, V>(op)));
}

template <typename Op, typename... V, std::size_t... I>
void start_arms(const std::shared_ptr<Op>& op, const boost::asio::any_io_executor& strand, std::size_t start,
                std::tuple<boost::asio::awaitable<std::optional<V>>...>& arms, std::index_sequence<I...>) {
  constexpr std::size_t n = sizeof...(V);
  for (std::size_t turn = 0; turn < n; ++turn) {
    const std::size_t arm = (start + turn) % n;
    // The one arm whose number is `arm` starts.
    ((arm == I ? start_arm<Op, V, I>(op, strand, std::get<I>(arms)) : void()), ...);
  }
}

// Runs on `strand`: starts the arms there from `start` on, cyclically (each begins at once,
// before any abort can reach it), and completes once all have ended.
template <typename... V>
boost::asio::awaitable<ManyEnd<V...>> race_many(boost::asio::any_io_executor strand, std::size_t start, bool fixed,
                                                std::tuple<boost::asio::awaitable<std::optional<V>>...> arms) {
  namespace asio = boost::asio;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(ManyEnd<V...>)>(
      [](auto handler, asio::any_io_executor strand, std::size_t start, bool fixed,
         std::tuple<asio::awaitable<std::optional<V>>...> arms) {
        using Op = ManyOp<decltype(handler), V...>;
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto op = std::make_shared<Op>(std::move(handler), strand, fixed);
        if (slot.is_connected()) slot.template emplace<deadline_detail::CallerAbort<Op>>(deadline_detail::CallerAbort<Op>{op});
        start_arms<Op, V...>(op, strand, start, arms, std::index_sequence_for<V...>{});
      },
      asio::use_awaitable, std::move(strand), start, fixed, std::move(arms));
}

template <typename... T>
using FirstOf = std::variant<Value<T>...>;

// The winner's value, or its exception thrown again.
template <typename Out, typename... V, std::size_t... I>
Out winner_of(ManyEnd<V...>& end, std::index_sequence<I...>) {
  std::optional<Out> out;
  auto take = [&](auto index, auto& arm) {
    if (index != end.winner) return;
    if (arm.failed) std::rethrow_exception(arm.failed);
    out.emplace(std::in_place_index<decltype(index)::value>, std::move(*arm.value));
  };
  (take(std::integral_constant<std::size_t, I>{}, std::get<I>(end.arms)), ...);
  return std::move(*out);
}

template <typename... T>
boost::asio::awaitable<FirstOf<T...>> first_of_here(std::size_t start, bool fixed, boost::asio::awaitable<T>... arms) {
  auto strand = co_await boost::asio::this_coro::executor;
  // (Named values: g++ 12 destroys temporaries inside a co_await twice.)
  std::tuple<boost::asio::awaitable<std::optional<Value<T>>>...> wrapped(as_optional(std::move(arms))...);
  auto raced = race_many<Value<T>...>(strand, start, fixed, std::move(wrapped));
  auto end = co_await std::move(raced);
  co_return winner_of<FirstOf<T...>>(end, std::index_sequence_for<T...>{});
}

template <typename... T>
boost::asio::awaitable<FirstOf<T...>> first_of_ordered(std::size_t start, bool fixed, boost::asio::awaitable<T>... arms) {
  auto caller = co_await boost::asio::this_coro::executor;
  auto strand = deadline_detail::serialised(caller);
  std::optional<FirstOf<T...>> outcome;
  auto work = deadline_detail::store_into(outcome, first_of_here<T...>(start, fixed, std::move(arms)...));
  if (strand == caller) {
    co_await std::move(work);
  } else {
    co_await deadline_detail::on_strand(std::move(strand), std::move(work));
  }
  co_return std::move(*outcome);
}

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

// How a race of several arms picks its winner among arms ready at once.
enum class Race : std::uint8_t {
  Fair,   // a start drawn uniformly on every call, then in order
  Fixed,  // the declared order
};

template <typename... T>
boost::asio::awaitable<select_detail::FirstOf<T...>> first_of(Race race, boost::asio::awaitable<T>... arms) {
  static_assert(sizeof...(T) >= 2, "a race has two arms or more");
  if (race == Race::Fixed) {
    co_await select_detail::consume_budget();
    co_return co_await select_detail::first_of_ordered<T...>(0, true, std::move(arms)...);
  }
  co_return co_await select_detail::first_of_ordered<T...>(select_detail::fair_start(sizeof...(T)), false,
                                                           std::move(arms)...);
}

}  // namespace common::rt
