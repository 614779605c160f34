#include "common/rt/select.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/random.h"

namespace common::rt::select_detail {

// Not a secret: the crypto source serves only because it is the process's one random source.
bool second_first() { return (common::random::u64() & 1) != 0; }

namespace {
constexpr unsigned kBudget = 128;
thread_local unsigned t_budget = kBudget;
}  // namespace

boost::asio::awaitable<void> consume_budget() {
  if (--t_budget > 0) co_return;
  t_budget = kBudget;
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

}  // namespace common::rt::select_detail
