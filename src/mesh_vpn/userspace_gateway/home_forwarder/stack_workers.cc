#include "mesh_vpn/userspace_gateway/home_forwarder/stack_workers.h"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "common/log.h"
#include "common/rt/select.h"
#include "common/rt/task_set.h"

namespace mesh_vpn::userspace_gateway::home_forwarder {

boost::asio::awaitable<void> HomeStackWorkers::run(std::vector<boost::asio::awaitable<void>> workers,
                                                   common::rt::CancellationToken token) {
  auto executor = co_await boost::asio::this_coro::executor;
  common::rt::TaskSet<void> group(executor);
  for (auto& worker : workers) group.spawn(std::move(worker));
  workers.clear();
  if (!token.is_cancelled()) (void)co_await common::rt::select_random(token.cancelled(), group.wait_ended());
  if (auto first = group.try_join_next(); first && !*first) {
    common::log::error("mesh_vpn::userspace_gateway::home_forwarder::stack", "Home stack worker failed",
                       {{"error", first->error().text()}});
  }
  // The first end stops the others; how they end is theirs to tell.
  token.cancel();
  co_await group.join_all();
}

boost::asio::awaitable<void> HomeStackWorkers::run_stack(ipstack_bridge::tcp::TcpRunner runner,
                                                         common::rt::CancellationToken token) {
  auto ended = co_await ipstack_bridge::tcp::run_until_cancelled(std::move(runner), std::move(token));
  if (ended && !*ended) {
    common::log::error("mesh_vpn::userspace_gateway::home_forwarder::stack", "Home userspace stack stopped",
                       {{"error", ended->error().text()}});
  }
}

}  // namespace mesh_vpn::userspace_gateway::home_forwarder
