// The file work of the management task as jobs on the runtime's blocking pool.
//
//   auto removed = co_await on_pool(context, [this] { return staging::remove_staged_files(dir_); });
//   if (!removed) ...   // the pool dropped the job: "background task failed"
//
// Jobs capture by reference what outlives the wait: g++ 12 mishandles coroutine arguments that
// own memory when they are built inside the awaited call.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/rt/runtime.h"
#include "mesh_vpn/management/host.h"

namespace mesh_vpn::management {

// The job's result; nothing when the pool dropped the job.
template <typename F, typename R = std::invoke_result_t<F&>>
boost::asio::awaitable<std::optional<R>> on_pool(const Context& context, F job) {
  auto done = co_await context.runtime->spawn_blocking(std::move(job));
  if (!done) co_return std::nullopt;
  co_return std::move(*done);
}

}  // namespace mesh_vpn::management
