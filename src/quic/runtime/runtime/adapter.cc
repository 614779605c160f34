/*
 * Binds the runtime layer's clock, timers and detached tasks to Asio; timers and tasks share the
 * adapter's one executor.
 */
#include "quic/runtime/runtime/adapter.h"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace quic::runtime::runtime {

core::Instant RuntimeAdapter::now() const {
  return std::chrono::time_point_cast<core::Duration>(std::chrono::steady_clock::now());
}

Timer RuntimeAdapter::new_timer(core::Instant deadline) const { return Timer(executor_, deadline); }

void RuntimeAdapter::spawn(boost::asio::awaitable<void> task) const {
  // With detached, an exception that escapes the task is dropped silently, so a task must report
  // its own failures.
  boost::asio::co_spawn(executor_, std::move(task), boost::asio::detached);
}

boost::asio::awaitable<std::shared_ptr<RuntimeAdapter>> default_runtime() {
  co_return std::make_shared<RuntimeAdapter>(co_await boost::asio::this_coro::executor);
}

}  // namespace quic::runtime::runtime
