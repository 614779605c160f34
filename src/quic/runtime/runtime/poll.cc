/*
 * Yields by requeueing the calling coroutine on its own executor.
 */
#include "quic/runtime/runtime/poll.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quic::runtime::runtime {

boost::asio::awaitable<void> yield_now() {
  // Unlike dispatch, post never resumes the caller inline.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

}  // namespace quic::runtime::runtime
