// RuntimeAdapter: everything the QUIC runtime layer asks of the asynchronous runtime: the
// monotonic clock every QUIC time comes from, one-shot timers, detached tasks, and the executor
// that sockets register with. It carries no state beyond the executor (and the place its runtime
// keeps for it there, held while any of them lives) and is shared by the endpoint, its connections
// and their drivers.
//
//   auto rt = co_await quic::runtime::runtime::default_runtime();
//   auto timer = rt->new_timer(rt->now() + std::chrono::milliseconds(25));
//   rt->spawn(drive(connection));   // detached: nothing joins it
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quic/core/time.h"
#include "quic/runtime/runtime/timer.h"

namespace quic::runtime::runtime {

class RuntimeAdapter {
 public:
  explicit RuntimeAdapter(boost::asio::any_io_executor executor, std::shared_ptr<void> placement = nullptr)
      : executor_(std::move(executor)), placement_(std::move(placement)) {}

  // The current monotonic instant (the steady clock).
  core::Instant now() const;
  // A timer armed for `deadline`.
  Timer new_timer(core::Instant deadline) const;
  // Runs the task detached on the executor; it ends on its own.
  void spawn(boost::asio::awaitable<void> task) const;
  const boost::asio::any_io_executor& executor() const { return executor_; }

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<void> placement_;
};

// The adapter of the runtime that runs the calling coroutine. Asio keeps no public record of the
// context a plain thread runs in; the executor of the awaiting coroutine is that record.
boost::asio::awaitable<std::shared_ptr<RuntimeAdapter>> default_runtime();

}  // namespace quic::runtime::runtime
