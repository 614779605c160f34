#include "mesh_vpn/service/forwarding.h"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "mesh_vpn/userspace_gateway/gateway.h"

namespace mesh_vpn::service::forwarding {

using userspace_gateway::UserspaceGateway;

namespace {

// The lease table's answer for the gateway's forwarders; with no admission state nothing forwards.
userspace_gateway::ForwardingCheck lease_check(std::shared_ptr<admission::AdmissionState> admission) {
  return [admission = std::move(admission)](common::ip_network::IpAddress address,
                                            bool internet) -> boost::asio::awaitable<std::shared_ptr<void>> {
    if (!admission) co_return nullptr;
    auto lease = co_await admission::leases::authorize_forwarding(*admission, address, internet);
    co_return lease;
  };
}

}  // namespace

common::Result<UserspaceStack, VpnError> start_userspace(const config::AppConfig& config,
                                                         const common::rt::CancellationToken& gateway_token,
                                                         status::VpnRuntimeState& status,
                                                         const boost::asio::any_io_executor& executor,
                                                         std::shared_ptr<admission::AdmissionState> admission) {
  status.set_status_text(status::kStarting, "Starting userspace VPN host");
  auto capacity = UserspaceGateway::tcp_capacity_from_memory();
  if (!capacity) return std::unexpected(capacity.error());
  auto prepared = UserspaceGateway::prepare_home_forwarding(config.dns_servers, capacity->memory_bytes);
  if (!prepared) return std::unexpected(prepared.error());
  auto ipv6_egress = UserspaceGateway::detect_ipv6_egress(gateway_token, executor);
  auto built = ipstack_bridge::stack::build(ipstack_bridge::stack::gateway_options(capacity->socket_limit, config.mtu));
  if (!built) return std::unexpected(VpnError::state("cannot create userspace IP stack: " + built.error().text()));
  if (!built->tcp) return std::unexpected(VpnError::state("userspace TCP/IP stack runner is unavailable"));
  if (!built->udp) return std::unexpected(VpnError::state("userspace UDP forwarding is unavailable"));
  boost::asio::co_spawn(executor, UserspaceGateway::run_stack(std::move(built->tcp->runner), gateway_token),
                        boost::asio::detached);
  auto leases = lease_check(std::move(admission));
  auto [reader, writer] = std::move(*built->udp).split();
  userspace_gateway::UdpSessionInputs udp{.reader = std::move(reader),
                                          .writer = std::move(writer),
                                          .dns_servers = prepared->dns_servers,
                                          .leases = leases,
                                          .cancel = gateway_token,
                                          .tunnel_mtu = config.mtu,
                                          .ipv6_egress = ipv6_egress,
                                          .clock = nullptr};
  boost::asio::co_spawn(executor, UserspaceGateway::udp_sessions(std::move(udp)), boost::asio::detached);
  userspace_gateway::TcpCapacityInputs tcp{.ceiling = capacity->socket_limit,
                                            .memory_bytes = capacity->memory_bytes,
                                            .dns_servers = prepared->dns_servers,
                                            .listener = std::move(built->tcp->listener),
                                            .leases = std::move(leases),
                                            .cancel = gateway_token};
  boost::asio::co_spawn(executor, UserspaceGateway::tcp_capacity(std::move(tcp)), boost::asio::detached);
  return UserspaceStack{.gateway = std::make_shared<UserspaceGateway>(gateway_token, std::move(built->stack)),
                        .tcp_socket_limit = capacity->socket_limit,
                        .memory_bytes = capacity->memory_bytes,
                        .home_budget = std::move(prepared->budget),
                        .ipv6_egress = std::move(ipv6_egress)};
}

}  // namespace mesh_vpn::service::forwarding
