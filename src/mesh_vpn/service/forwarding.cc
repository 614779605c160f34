#include "mesh_vpn/service/forwarding.h"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "mesh_vpn/userspace_gateway/gateway.h"

namespace mesh_vpn::service::forwarding {

using userspace_gateway::UserspaceGateway;

common::Result<UserspaceStack, VpnError> start_userspace(const config::AppConfig& config,
                                                         const common::rt::CancellationToken& gateway_token,
                                                         status::VpnRuntimeState& status,
                                                         const boost::asio::any_io_executor& executor) {
  status.set_status_text(status::kStarting, "Starting userspace VPN host");
  auto capacity = UserspaceGateway::tcp_capacity_from_memory();
  if (!capacity) return std::unexpected(capacity.error());
  auto built = ipstack_bridge::stack::build(ipstack_bridge::stack::gateway_options(capacity->socket_limit, config.mtu));
  if (!built) return std::unexpected(VpnError::state("cannot create userspace IP stack: " + built.error().text()));
  if (!built->tcp) return std::unexpected(VpnError::state("userspace TCP/IP stack runner is unavailable"));
  if (!built->udp) return std::unexpected(VpnError::state("userspace UDP forwarding is unavailable"));
  boost::asio::co_spawn(executor, UserspaceGateway::run_stack(std::move(built->tcp->runner), gateway_token),
                        boost::asio::detached);
  return UserspaceStack{.stack = std::move(built->stack),
                        .udp = std::move(*built->udp),
                        .listener = std::move(built->tcp->listener),
                        .tcp_socket_limit = capacity->socket_limit,
                        .memory_bytes = capacity->memory_bytes};
}

}  // namespace mesh_vpn::service::forwarding
