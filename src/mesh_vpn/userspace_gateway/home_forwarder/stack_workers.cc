#include "mesh_vpn/userspace_gateway/home_forwarder/stack_workers.h"

#include <utility>

#include "common/log.h"

namespace mesh_vpn::userspace_gateway::home_forwarder {

boost::asio::awaitable<void> HomeStackWorkers::run_stack(ipstack_bridge::tcp::TcpRunner runner,
                                                         common::rt::CancellationToken token) {
  auto ended = co_await ipstack_bridge::tcp::run_until_cancelled(std::move(runner), std::move(token));
  if (ended && !*ended) {
    common::log::error("mesh_vpn::userspace_gateway::home_forwarder::stack", "Home userspace stack stopped",
                       {{"error", ended->error().text()}});
  }
}

}  // namespace mesh_vpn::userspace_gateway::home_forwarder
