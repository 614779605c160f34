// What a step that may not wait did when it was tried at once: nothing (it would have waited
// before anything that cannot be undone, and all it was given is left as it was, for its waiting
// form), its outcome, or the rest of the step, begun and left to be awaited. Dropping the rest
// unawaited ends the step as dropping its waiting form would.
//
//   auto step = send_now(packet);
//   if (auto* done = common::rt::now_outcome(step)) return std::move(*done);
//   if (auto* rest = common::rt::now_rest(step)) co_return co_await std::move(*rest);
//   co_return co_await send(std::move(packet));          // nothing was done: the waiting form
#pragma once

#include <variant>

#include <boost/asio/awaitable.hpp>

namespace common::rt {

template <typename T>
using NowOrRest = std::variant<std::monostate, T, boost::asio::awaitable<T>>;

template <typename T>
bool now_untouched(const NowOrRest<T>& step) {
  return step.index() == 0;
}
template <typename T>
T* now_outcome(NowOrRest<T>& step) {
  return std::get_if<1>(&step);
}
template <typename T>
boost::asio::awaitable<T>* now_rest(NowOrRest<T>& step) {
  return std::get_if<2>(&step);
}

}  // namespace common::rt
