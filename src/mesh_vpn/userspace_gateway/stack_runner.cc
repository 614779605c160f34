/*
 * Drives the TCP runner until it ends or the token is cancelled, and logs a run that ended with an
 * error; an empty result or a success stays silent, and nothing restarts it.
 */
#include "mesh_vpn/userspace_gateway/gateway.h"

#include <utility>

#include "common/log.h"

namespace mesh_vpn::userspace_gateway {

boost::asio::awaitable<void> UserspaceGateway::run_stack(ipstack_bridge::tcp::TcpRunner runner,
                                                         common::rt::CancellationToken token) {
  auto ended = co_await ipstack_bridge::tcp::run_until_cancelled(std::move(runner), std::move(token));
  if (ended && !*ended) {
    common::log::error("mesh_vpn::userspace_gateway", "userspace TCP/IP stack stopped",
                       {{"error", ended->error().text()}});
  }
}

}  // namespace mesh_vpn::userspace_gateway
