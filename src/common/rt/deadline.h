// Deadlines and cancellation around a task: the task's result, or a word on why it ended early.
// The task is cancelled (through its cancellation slot) when the deadline passes or the token
// is cancelled first, and both branches have ended when the call returns.
//
//   auto r = co_await rt::with_deadline(fetch(), std::chrono::seconds(30));
//   if (!r) log::warn(target, "fetch ended", {{"error", r.error().text()}});   // "deadline elapsed"
//   auto s = co_await rt::until_cancelled(serve(), token);                     // "cancelled"
//
// Include only in files that use it: it pulls in Asio's awaitable operators.
#pragma once

#include <chrono>
#include <expected>
#include <string_view>
#include <type_traits>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/rt/cancellation.h"

namespace common::rt {

struct DeadlineElapsed {
  std::string_view text() const { return "deadline elapsed"; }
};
struct Cancelled {
  std::string_view text() const { return "cancelled"; }
};

namespace deadline_detail {

template <typename T, typename Early>
boost::asio::awaitable<std::expected<T, Early>> race(boost::asio::awaitable<T> task, boost::asio::awaitable<void> early) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto result = co_await (std::move(task) || std::move(early));
  if (result.index() == 1) co_return std::unexpected(Early{});
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, Early>();
  } else {
    co_return std::move(std::get<0>(result));
  }
}

inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace deadline_detail

template <typename T>
boost::asio::awaitable<std::expected<T, DeadlineElapsed>> with_deadline(boost::asio::awaitable<T> task,
                                                                        std::chrono::steady_clock::duration timeout) {
  return deadline_detail::race<T, DeadlineElapsed>(std::move(task), deadline_detail::sleep_for(timeout));
}

template <typename T>
boost::asio::awaitable<std::expected<T, Cancelled>> until_cancelled(boost::asio::awaitable<T> task,
                                                                   CancellationToken token) {
  return deadline_detail::race<T, Cancelled>(std::move(task), token.cancelled());
}

// Waits for `d`, or less when the token is cancelled first; false when cancelled.
boost::asio::awaitable<bool> sleep_unless_cancelled(std::chrono::steady_clock::duration d, CancellationToken token);

}  // namespace common::rt
