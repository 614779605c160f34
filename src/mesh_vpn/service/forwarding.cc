#include "mesh_vpn/service/forwarding.h"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <net/if.h>

#include "common/log.h"
#include "mesh_vpn/home_setup/inventory.h"
#include "mesh_vpn/userspace_gateway/gateway.h"
#include "mesh_vpn/userspace_gateway/mdns_bridge.h"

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

// The queue between the packet device and the mDNS bridge, and the bridge's answer packets.
constexpr std::size_t kMdnsQueue = 64;
constexpr std::size_t kMdnsReplies = 256;

// The home interface of the host's Home policy as the bridge uses it: its first IPv4 address, its
// index, and the sources it takes answers from (the approved and connected networks, link-local
// IPv6 on that interface). Without a policy or the interface the bridge forwards nothing.
userspace_gateway::mdns::BridgeHome bridge_home(const config::AppConfig& config) {
  userspace_gateway::mdns::BridgeHome home;
  if (!config.home_host) return home;
  platform::network_interfaces::SystemInterfaceLister lister;
  auto inventory = home_setup::network_inventory(lister);
  if (!inventory) {
    common::log::warn("mesh_vpn::service::forwarding", "mDNS bridge has no home interface",
                      {{"error", inventory.error().text()}});
    return home;
  }
  for (const auto& record : inventory->interfaces) {
    if (!(record.selection == config.home_host->selected_interface) || !record.eligible) continue;
    for (const auto& a : record.addresses) {
      if (a.is_v4()) {
        home.ipv4 = a.to_v4();
        break;
      }
    }
    const unsigned index = ::if_nametoindex(record.system_name().c_str());
    if (index != 0) home.ipv6_index = index;
    auto networks = config.home_host->approved_networks;
    networks.insert(networks.end(), record.connected_networks.begin(), record.connected_networks.end());
    home.accepts_source = [networks = std::move(networks), index](const boost::asio::ip::udp::endpoint& source) {
      const auto& a = source.address();
      if (a.is_v6() && a.to_v6().is_link_local()) return index != 0 && a.to_v6().scope_id() == index;
      for (const auto& n : networks) {
        if (n.contains(a)) return true;
      }
      return false;
    };
    break;
  }
  return home;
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
  auto [mdns_queries, mdns_queue] = common::rt::bounded_channel<std::vector<std::uint8_t>>(kMdnsQueue);
  auto [mdns_outbound, mdns_replies] = common::rt::bounded_channel<std::vector<std::uint8_t>>(kMdnsReplies);
  userspace_gateway::mdns::MdnsBridge bridge{.queries = std::move(mdns_queue),
                                             .outbound = std::move(mdns_outbound),
                                             .cancel = gateway_token,
                                             .packet_size_limit = config.mtu,
                                             .home = bridge_home(config)};
  boost::asio::co_spawn(executor, userspace_gateway::mdns::MdnsBridge::run(std::move(bridge)), boost::asio::detached);
  return UserspaceStack{.gateway = std::make_shared<UserspaceGateway>(gateway_token, std::move(built->stack)),
                        .tcp_socket_limit = capacity->socket_limit,
                        .memory_bytes = capacity->memory_bytes,
                        .home_budget = std::move(prepared->budget),
                        .ipv6_egress = std::move(ipv6_egress),
                        .mdns_queries = std::move(mdns_queries),
                        .mdns_replies = std::move(mdns_replies)};
}

}  // namespace mesh_vpn::service::forwarding
