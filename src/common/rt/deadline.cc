#include "common/rt/deadline.h"

namespace common::rt {

boost::asio::awaitable<bool> sleep_unless_cancelled(std::chrono::steady_clock::duration d, CancellationToken token) {
  if (token.is_cancelled()) co_return false;
  auto r = co_await until_cancelled(deadline_detail::sleep_for(d), std::move(token));
  co_return r.has_value();
}

}  // namespace common::rt
