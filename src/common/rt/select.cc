#include "common/rt/select.h"

#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/random.h"
#include "common/rt/deadline.h"

namespace common::rt::select_detail {

// Not a secret: the crypto source serves only because it is the process's one random source.
bool second_first() { return (common::random::u64() & 1) != 0; }

std::size_t fair_start(std::size_t n) {
  // Draws above the last whole multiple of n are drawn again, so that every start is as likely.
  const std::uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    const std::uint64_t draw = common::random::u64();
    if (draw < limit) return static_cast<std::size_t>(draw % n);
  }
}

namespace {
constexpr unsigned kBudget = 128;
thread_local unsigned t_budget = kBudget;

// The abort of a yield: when it is a dropping one (a select's losing arm), the yield lets go of
// the waiting task instead of resuming it into the abort's exception, as the runtime's waits do.
// A dropping abort comes from the select's race, on the arm's strand, where the resumption runs
// too; any other abort may come from another thread, so the mark is atomic and only a dropping
// abort sets it.
struct YieldAbort {
  std::shared_ptr<std::atomic<bool>> drop;
  void operator()(boost::asio::cancellation_type) const {
    if (deadline_detail::abort_drops()) drop->store(true, std::memory_order_release);
  }
};

}  // namespace

boost::asio::awaitable<void> consume_budget() {
  if (--t_budget > 0) co_return;
  t_budget = kBudget;
  auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [](auto handler, boost::asio::any_io_executor executor) {
        auto drop = std::make_shared<std::atomic<bool>>(false);
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.template emplace<YieldAbort>(YieldAbort{drop});
        boost::asio::post(executor, [handler = std::move(handler), drop]() mutable {
          // The handler goes unresumed, and with it the aborted frames.
          if (drop->load(std::memory_order_acquire)) return;
          std::move(handler)();
        });
      },
      boost::asio::use_awaitable, std::move(executor));
}

}  // namespace common::rt::select_detail
