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
// Both branches run on one strand: the caller's when it already runs on a strand, else a new one
// made from the caller's executor. An abort is thus never delivered while the other branch runs on
// another thread, which makes these helpers safe on a multi-threaded Runtime (Asio's own `||` is
// not: its branches run unserialised on the caller's executor). Work the task spawns on
// `this_coro::executor` shares that strand; spawn work meant to run in parallel on the runtime's
// executor.
//
// Include only in files that use it: it pulls in Asio's co_spawn.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <exception>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/result.h"
#include "common/rt/cancellation.h"

namespace common::rt {

struct DeadlineElapsed {
  std::string_view text() const { return "deadline elapsed"; }
};
struct Cancelled {
  std::string_view text() const { return "cancelled"; }
};

namespace deadline_detail {

// The caller's executor when it is a strand, else a new strand on it.
boost::asio::any_io_executor serialised(const boost::asio::any_io_executor& executor);

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);
// A steady timer's wait until `until`; a dropping abort ends it unfinished (see abort_drops).
boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point until);

// Runs `work` on `strand` and completes once it has ended, with its exception if it threw. The
// caller's cancellation is carried over to the strand. The work is started from the strand
// itself, so that it begins at once and no abort can reach it before it began.
boost::asio::awaitable<void> on_strand(boost::asio::any_io_executor strand, boost::asio::awaitable<void> work);

template <typename R>
boost::asio::awaitable<void> store_into(std::optional<R>& out, boost::asio::awaitable<R> work) {
  out.emplace(co_await std::move(work));
}

// The task's value travels as an optional: co_spawn needs a default-constructible result.
template <typename T>
boost::asio::awaitable<std::optional<T>> optional_result(boost::asio::awaitable<T> task) {
  co_return std::optional<T>(co_await std::move(task));
}

// True while an abort is being delivered that lets the waits of this runtime (Notify waits, the
// steady sleeps, the races) end unfinished instead of completing with operation_aborted: the wait
// lets go of its handler and the aborted coroutines are destroyed without being resumed, which
// spares a thrown exception in every frame between the wait and the race. Set only by a race for
// an arm whose ending takes or changes nothing (a select's arms, a deadline's timer); an abort
// that is carried on later (posted to another executor) arrives without it and throws as before.
bool abort_drops();

// Sets abort_drops() for the abort delivered in its scope.
class DroppingAbort {
 public:
  explicit DroppingAbort(bool drops);
  ~DroppingAbort();
  DroppingAbort(const DroppingAbort&) = delete;
  DroppingAbort& operator=(const DroppingAbort&) = delete;

 private:
  bool saved_;
};

// How one arm of a race ended: with its value, with an exception, or unfinished (its frames went
// without its ending: a dropped wait, its context going down).
template <typename V>
struct ArmEnd {
  std::exception_ptr failed;
  std::optional<V> value;
  bool unfinished = false;
};

template <typename A, typename B>
struct RaceEnd {
  std::size_t first = 0;  // the arm that ended first: 0 for `a`
  ArmEnd<A> a;
  ArmEnd<B> b;
};

// Which arm's ending the race reports; when that arm ended unfinished, the race ends unfinished.
enum class RaceRule : std::uint8_t {
  First,         // the arm that ended first
  FirstPreferA,  // the first, but `a` whenever it ended with its value
  TaskA,         // `a`, the task of a deadline
};

template <typename A, typename B, typename Handler>
class RaceOp : public std::enable_shared_from_this<RaceOp<A, B, Handler>> {
 public:
  RaceOp(Handler handler, boost::asio::any_io_executor strand, RaceRule rule, std::array<bool, 2> droppable)
      : handler_(std::move(handler)), strand_(std::move(strand)), rule_(rule), droppable_(droppable) {}

  boost::asio::cancellation_slot slot(std::size_t arm) { return signals_[arm].slot(); }

  // `value` is taken only when it holds one (a moved empty optional trips g++'s
  // maybe-uninitialized analysis).
  template <std::size_t I, typename V>
  void arm_ended(std::exception_ptr failed, std::optional<V>* value, bool unfinished) {
    auto& arm = [this]() -> auto& {
      if constexpr (I == 0) return end_.a; else return end_.b;
    }();
    arm.failed = std::move(failed);
    if (value != nullptr && value->has_value()) arm.value.emplace(std::move(**value));
    arm.unfinished = unfinished;
    ended_[I] = true;
    constexpr std::size_t other = 1 - I;
    if (!ended_[other]) {
      if (!decided_) {
        decided_ = true;
        end_.first = I;
        // An arm that ended unfinished asks nothing of the other: its context is going down,
        // or an abort already reached both.
        if (!unfinished) {
          DroppingAbort drops(droppable_[other]);
          signals_[other].emit(boost::asio::cancellation_type::terminal);
        }
      }
      return;
    }
    if (!decided_) end_.first = I;
    decided_ = true;
    if (unfinished) {
      // Called from the destruction of the arm's frames: the caller resumes from the executor.
      boost::asio::post(strand_, [self = this->shared_from_this()] { self->complete(); });
    } else {
      complete();
    }
  }

  // The caller's abort reaches both arms, as a dropping one when it came as one.
  void abort(boost::asio::cancellation_type type) {
    if (completed_) return;
    for (std::size_t i = 0; i < 2; ++i)
      if (!ended_[i]) signals_[i].emit(type);
  }

 private:
  bool deliverable() const {
    switch (rule_) {
      case RaceRule::First:
        return !(end_.first == 0 ? end_.a.unfinished : end_.b.unfinished);
      case RaceRule::FirstPreferA: {
        const bool a_won = end_.first == 0 || (!end_.a.failed && end_.a.value.has_value());
        return !(a_won ? end_.a.unfinished : end_.b.unfinished);
      }
      case RaceRule::TaskA:
        return !end_.a.unfinished;
    }
    return true;
  }

  void complete() {
    completed_ = true;
    Handler handler(std::move(handler_));
    // Nothing to report: the caller's frames go too, unresumed (they were aborted with a
    // dropping abort, or their context is going down).
    if (!deliverable()) return;
    auto executor = boost::asio::get_associated_executor(handler, strand_);
    boost::asio::dispatch(executor, [handler = std::move(handler), end = std::move(end_)]() mutable {
      std::move(handler)(std::move(end));
    });
  }

  Handler handler_;
  boost::asio::any_io_executor strand_;
  RaceRule rule_;
  std::array<bool, 2> droppable_;
  std::array<boost::asio::cancellation_signal, 2> signals_;
  std::array<bool, 2> ended_{false, false};
  bool decided_ = false;
  bool completed_ = false;
  RaceEnd<A, B> end_;
};

// The completion of one arm's co_spawn; destroyed uninvoked, it reports the arm unfinished.
template <typename Op, std::size_t I, typename V>
class ArmDone {
 public:
  explicit ArmDone(std::shared_ptr<Op> op) : op_(std::move(op)) {}
  ArmDone(ArmDone&&) noexcept = default;
  ArmDone& operator=(ArmDone&&) = delete;
  ~ArmDone() {
    if (auto op = std::move(op_)) op->template arm_ended<I, V>(nullptr, nullptr, true);
  }
  void operator()(std::exception_ptr failed, std::optional<V>&& value) {
    auto op = std::move(op_);
    op->template arm_ended<I, V>(std::move(failed), &value, false);
  }

 private:
  std::shared_ptr<Op> op_;
};

// Sits in the caller's cancellation slot while the race runs.
template <typename Op>
struct CallerAbort {
  std::weak_ptr<Op> op;
  void operator()(boost::asio::cancellation_type type) const {
    if (auto o = op.lock()) o->abort(type);
  }
};

// Runs on `strand` (the caller's own): starts both arms there, `b` first when asked (each begins
// at once, before any abort can reach it), and completes once both have ended. The first to end
// aborts the other, with a dropping abort where `droppable` allows it.
template <typename A, typename B>
boost::asio::awaitable<RaceEnd<A, B>> race_two(boost::asio::any_io_executor strand, boost::asio::awaitable<std::optional<A>> a,
                                               boost::asio::awaitable<std::optional<B>> b, bool b_first, RaceRule rule,
                                               std::array<bool, 2> droppable) {
  namespace asio = boost::asio;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(RaceEnd<A, B>)>(
      [](auto handler, asio::any_io_executor strand, asio::awaitable<std::optional<A>> a,
         asio::awaitable<std::optional<B>> b, bool b_first, RaceRule rule, std::array<bool, 2> droppable) {
        using Op = RaceOp<A, B, decltype(handler)>;
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto op = std::make_shared<Op>(std::move(handler), strand, rule, droppable);
        if (slot.is_connected()) slot.template emplace<CallerAbort<Op>>(CallerAbort<Op>{op});
        auto start_a = [&] {
          asio::co_spawn(strand, std::move(a), asio::bind_cancellation_slot(op->slot(0), ArmDone<Op, 0, A>(op)));
        };
        auto start_b = [&] {
          asio::co_spawn(strand, std::move(b), asio::bind_cancellation_slot(op->slot(1), ArmDone<Op, 1, B>(op)));
        };
        if (b_first) {
          start_b();
          start_a();
        } else {
          start_a();
          start_b();
        }
      },
      asio::use_awaitable, std::move(strand), std::move(a), std::move(b), b_first, rule, droppable);
}

// Runs on the strand: races the task against `early`, which only ends by itself (success) or by
// its abort, and may therefore end unfinished when the task wins.
template <typename T, typename Early>
boost::asio::awaitable<common::Result<T, Early>> race_here(boost::asio::awaitable<T> task, boost::asio::awaitable<void> early) {
  namespace asio = boost::asio;
  using V = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  auto strand = co_await asio::this_coro::executor;
  auto wrapped = [](asio::awaitable<T> task) -> asio::awaitable<std::optional<V>> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      co_return std::optional<V>(std::monostate{});
    } else {
      co_return std::optional<V>(co_await std::move(task));
    }
  };
  auto early_arm = [](asio::awaitable<void> early) -> asio::awaitable<std::optional<std::monostate>> {
    co_await std::move(early);
    co_return std::optional<std::monostate>(std::monostate{});
  };
  // (Named values: g++ 12 destroys temporaries inside a co_await twice.)
  auto task_arm = wrapped(std::move(task));
  auto early_done = early_arm(std::move(early));
  const std::array<bool, 2> droppable{false, true};
  auto raced = race_two<V, std::monostate>(strand, std::move(task_arm), std::move(early_done), false, RaceRule::TaskA,
                                           droppable);
  auto end = co_await std::move(raced);
  if (end.a.value) {
    if constexpr (std::is_void_v<T>) {
      co_return common::Result<T, Early>();
    } else {
      co_return common::Result<T, Early>(std::move(*end.a.value));
    }
  }
  // A task that threw is taken as aborted only when the early branch ended first, by itself.
  const bool aborted = end.first == 1 && !end.b.failed && !end.b.unfinished;
  if (!aborted) std::rethrow_exception(end.a.failed);
  co_return common::Result<T, Early>(std::unexpected(Early{}));
}

template <typename T, typename Early>
boost::asio::awaitable<common::Result<T, Early>> race(boost::asio::awaitable<T> task, boost::asio::awaitable<void> early) {
  auto caller = co_await boost::asio::this_coro::executor;
  auto strand = serialised(caller);
  std::optional<common::Result<T, Early>> outcome;
  auto work = store_into(outcome, race_here<T, Early>(std::move(task), std::move(early)));
  if (strand == caller) {
    co_await std::move(work);
  } else {
    co_await on_strand(std::move(strand), std::move(work));
  }
  co_return std::move(*outcome);
}

}  // namespace deadline_detail

template <typename T>
boost::asio::awaitable<common::Result<T, DeadlineElapsed>> with_deadline(boost::asio::awaitable<T> task,
                                                                        std::chrono::steady_clock::duration timeout) {
  return deadline_detail::race<T, DeadlineElapsed>(std::move(task), deadline_detail::sleep_for(timeout));
}

// The same race against a timer of the caller's (a Clock's sleep_until, which tests drive).
template <typename T>
boost::asio::awaitable<common::Result<T, DeadlineElapsed>> with_timer(boost::asio::awaitable<T> task,
                                                                     boost::asio::awaitable<void> timer) {
  return deadline_detail::race<T, DeadlineElapsed>(std::move(task), std::move(timer));
}

template <typename T>
boost::asio::awaitable<common::Result<T, Cancelled>> until_cancelled(boost::asio::awaitable<T> task,
                                                                   CancellationToken token) {
  return deadline_detail::race<T, Cancelled>(std::move(task), token.cancelled());
}

// Waits for `d`, or less when the token is cancelled first; false when cancelled.
boost::asio::awaitable<bool> sleep_unless_cancelled(std::chrono::steady_clock::duration d, CancellationToken token);

}  // namespace common::rt
