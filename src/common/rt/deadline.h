// Deadlines and cancellation around a task: the task's result, or a word on why it ended early.
//
//   auto r = co_await rt::with_deadline(fetch(), std::chrono::seconds(30));
//   if (!r) log::warn(target, "fetch ended", {{"error", r.error().text()}});   // "deadline elapsed"
//   auto s = co_await rt::until_cancelled(serve(), token);                     // "cancelled"
//
// The task races the deadline (or the token). Whichever ends first asks the other to stop through
// its cancellation slot, and the call returns once both have ended; a task that ignores the abort
// holds the call until it ends by itself. The outcome:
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
// Include only in files that use it: it pulls in Asio's parallel group.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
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

// Runs on the strand: starts both branches there (each begins at once, before any abort can
// reach it) and waits for both. `early` only ends by itself (success) or by its abort.
template <typename T, typename Early>
boost::asio::awaitable<common::Result<T, Early>> race_here(boost::asio::awaitable<T> task, boost::asio::awaitable<void> early) {
  namespace asio = boost::asio;
  auto strand = co_await asio::this_coro::executor;
  auto launch = [&](auto branch) { return asio::co_spawn(strand, std::move(branch), asio::deferred); };
  // A task that threw is taken as aborted only when the early branch ended first, by itself.
  auto aborted = [](const std::array<std::size_t, 2>& order, const std::exception_ptr& early_failed) {
    return order[0] == 1 && !early_failed;
  };
  if constexpr (std::is_void_v<T>) {
    auto [order, failed, early_failed] =
        co_await asio::experimental::make_parallel_group(launch(std::move(task)), launch(std::move(early)))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (!failed) co_return common::Result<void, Early>();
    if (!aborted(order, early_failed)) std::rethrow_exception(failed);
  } else {
    auto [order, failed, value, early_failed] =
        co_await asio::experimental::make_parallel_group(launch(optional_result(std::move(task))), launch(std::move(early)))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (!failed) co_return common::Result<T, Early>(std::move(*value));
    if (!aborted(order, early_failed)) std::rethrow_exception(failed);
  }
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
