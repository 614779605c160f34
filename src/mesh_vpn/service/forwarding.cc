#include "mesh_vpn/service/forwarding.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <net/if.h>

#include "common/log.h"
#include "common/rt/select.h"
#include "mesh_vpn/address_ranges.h"
#include "mesh_vpn/admission/inspection.h"
#include "mesh_vpn/service/gateway_device.h"
#include "mesh_vpn/service/packet_path.h"
#include "mesh_vpn/home_setup/inventory.h"
#include "mesh_vpn/home_setup/mdns_scope.h"
#include "mesh_vpn/kernel_gateway/gateway.h"
#include "mesh_vpn/mesh/mesh.h"
#include "mesh_vpn/userspace_gateway/gateway.h"
#include "mesh_vpn/userspace_gateway/home_forwarder/home_forwarder.h"
#include "mesh_vpn/userspace_gateway/mdns.h"
#include "mesh_vpn/userspace_gateway/mdns_bridge.h"

namespace mesh_vpn::service::forwarding {

using userspace_gateway::UserspaceGateway;
using userspace_gateway::home_forwarder::HomeForwarder;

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

// The check of an mDNS answer's source, for the bridge and for a device's Home mDNS queries: the
// home networks compiled once, and the home link's index when there is one.
std::function<bool(const boost::asio::ip::udp::endpoint&)> permitted_sources(
    const std::vector<common::ip_network::IpNetwork>& networks, std::optional<std::uint32_t> ipv6_link) {
  userspace_gateway::mdns::HomeMdnsSources sources{.home_ranges = address_ranges::compile(networks),
                                                   .ipv6_link = ipv6_link};
  return [sources = std::move(sources)](const boost::asio::ip::udp::endpoint& source) {
    return userspace_gateway::mdns::source_permitted(sources, source.address(), source.port());
  };
}

// The queue between the packet device and the mDNS bridge, and the bridge's answer packets.
constexpr std::size_t kMdnsQueue = 512;
constexpr std::size_t kMdnsReplies = 512;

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
    home.accepts_source = permitted_sources(networks, home.ipv6_index);
    break;
  }
  return home;
}

}  // namespace

common::Result<UserspaceStack, VpnError> start_userspace(const config::AppConfig& config,
                                                         const std::vector<common::ip_network::IpAddress>& dns_servers,
                                                         const common::rt::CancellationToken& gateway_token,
                                                         status::VpnRuntimeState& status,
                                                         const boost::asio::any_io_executor& executor,
                                                         std::shared_ptr<admission::AdmissionState> admission,
                                                         const StackBuild& build) {
  status.set_status_text(status::kStarting, "Starting userspace VPN host");
  auto capacity = UserspaceGateway::tcp_capacity_from_memory();
  if (!capacity) return std::unexpected(capacity.error());
  auto prepared = UserspaceGateway::prepare_home_forwarding(dns_servers, capacity->memory_bytes);
  if (!prepared) return std::unexpected(prepared.error());
  auto ipv6_egress = UserspaceGateway::detect_ipv6_egress(gateway_token, executor);
  auto options = ipstack_bridge::stack::gateway_options(capacity->socket_limit, config.mtu);
  auto built = build ? build(std::move(options)) : ipstack_bridge::stack::build(std::move(options));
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
                                          .clock = nullptr,
                                          .local_lookup = nullptr};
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
  auto home_forwarder = HomeForwarder::create(executor, config.mtu, prepared->budget, gateway_token);
  // The gateway's ingress hands the devices' mDNS queries to the bridge and its reads take the
  // bridge's answers beside the stack's packets.
  userspace_gateway::GatewayMdnsQueues mdns{.queries = std::move(mdns_queries), .answers = std::move(mdns_replies)};
  return UserspaceStack{.gateway = std::make_shared<UserspaceGateway>(gateway_token, std::move(built->stack), std::move(mdns)),
                        .tcp_socket_limit = capacity->socket_limit,
                        .memory_bytes = capacity->memory_bytes,
                        .home_budget = std::move(prepared->budget),
                        .ipv6_egress = std::move(ipv6_egress),
                        .home_forwarder = std::move(home_forwarder)};
}

namespace {

namespace asio = boost::asio;

asio::awaitable<common::Result<void, VpnError>> failed_start(attached::AttachedService& service, VpnError error) {
  if (service.stop_transport) {
    co_await service.stop_transport();
  } else if (service.engine) {
    co_await mesh::stop_transport(*service.engine);
  }
  co_return std::unexpected(std::move(error));
}

// The kernel road's Home forwarders: the Home devices' own stacks of the userspace road (one
// HomeForwarder), what they emit queued by a pump task so that the kernel gateway's read can
// look at it without waiting, beside the adapter.
class KernelHomeForwarders final : public kernel_gateway::HomeForwarders {
 public:
  using Queued = common::Result<Egress, VpnError>;

  KernelHomeForwarders(std::shared_ptr<HomeForwarder> forwarder, const asio::any_io_executor& executor)
      : forwarder_(std::move(forwarder)), egress_(common::rt::bounded_channel<Queued>(kQueue)) {
    asio::co_spawn(executor, pump(forwarder_, std::move(egress_.first)), asio::detached);
  }

  asio::awaitable<common::Result<bool, VpnError>> check_packet_source(
      const ValidatedHomePacket& packet, const admission::home_authorization::HomeAuthorization& authorization) override {
    auto taken = co_await forwarder_->check_packet_source(authorization, packet.packet.bytes);
    if (!taken) co_return std::unexpected(std::move(taken.error()));
    co_return true;
  }
  asio::awaitable<common::Result<void, VpnError>> retire_session(const admission::LeaseHandle& lease) override {
    auto retired = co_await forwarder_->retire_session(lease);
    if (!retired) co_return std::unexpected(std::move(retired.error()));
    co_return common::Result<void, VpnError>{};
  }
  std::optional<Queued> try_next_egress() override { return egress_.second.try_receive(); }
  std::optional<common::rt::Notify::Waiter> egress_waiter() override { return egress_.second.item_waiter(); }

 private:
  static constexpr std::size_t kQueue = userspace_gateway::home_forwarder::kHomeEgressQueue;

  // Until the forwarder fails (its failure queued last: the gateway's read ends with it) or the
  // queue's reader is gone. The forwarder ends its waits once the run's token is cancelled.
  static asio::awaitable<void> pump(std::shared_ptr<HomeForwarder> forwarder, common::rt::BoundedSender<Queued> out) {
    for (;;) {
      auto egress = co_await forwarder->next_egress();
      Queued item = std::unexpected(VpnError::state("Home egress queue closed"));
      if (egress) {
        item = Egress{.packet = std::move(egress->packet), .authorization = std::move(egress->authorization)};
      } else {
        item = std::unexpected(std::move(egress.error()));
      }
      const bool failed = !item;
      auto permit = co_await out.reserve();
      if (!permit) co_return;
      if (!std::move(*permit).send(std::move(item)) || failed) co_return;
    }
  }

  std::shared_ptr<HomeForwarder> forwarder_;
  std::pair<common::rt::BoundedSender<Queued>, common::rt::Receiver<Queued>> egress_;
};

asio::awaitable<common::Result<void, VpnError>> kernel_road(ForwardingStart in) {
  in.status->set_status_text(status::kStarting, "Starting kernel VPN host");
  if (!in.kernel) in.kernel = windows_forwarding(in.runtime);
  // The Home devices' LAN and Internet traffic keeps the userspace road's forwarding: its budget
  // is planned before the start, so that a refusal leaves nothing to release.
  auto capacity = UserspaceGateway::tcp_capacity_from_memory();
  if (!capacity) co_return co_await failed_start(in.service, std::move(capacity.error()));
  auto prepared = UserspaceGateway::prepare_home_forwarding(in.dns_servers, capacity->memory_bytes);
  if (!prepared) co_return co_await failed_start(in.service, std::move(prepared.error()));
  const auto kernel_token = in.token.child();
  auto started = co_await in.kernel->start(*in.service.config, kernel_token);
  if (!started) co_return co_await failed_start(in.service, std::move(started.error()));
  auto device = std::make_shared<attached::PacketDeviceHolder>();
  if (started->device) {
    auto home_forwarder = HomeForwarder::create(in.executor, in.service.config->mtu, prepared->budget, kernel_token);
    device->shutdown_home_forwarder = [home_forwarder]() -> asio::awaitable<attached::WorkerResult> {
      co_return co_await home_forwarder->shutdown();
    };
    device->road = packet_device_road(std::make_shared<kernel_gateway::KernelGateway>(
        started->device, std::make_shared<KernelHomeForwarders>(home_forwarder, in.executor),
        kernel_gateway::ReadSide{.admission = in.admission, .cancel = kernel_token, .mtu = in.service.config->mtu}));
    in.service.decisions.forwarding = home_session_forwarding(home_forwarder, *in.service.config, in.dns_servers,
                                                              in.executor, in.runtime, in.interfaces);
  }
  auto ran = co_await attached::run(std::move(in.service), in.token, in.status, std::move(device));
  kernel_token.cancel();
  auto released = co_await in.kernel->release(std::move(started->lease));
  if (released) co_return ran;
  // A release error of the cleanup kind already says "cleanup failed": its own detail is the text.
  const auto* inner = released.error().kernel_forwarding_error();
  std::string text = inner && inner->kind == KernelForwardingError::Kind::WindowsCleanup ? inner->detail
                                                                                        : released.error().text();
  if (!ran)
    common::log::error("mesh_vpn::service::forwarding", "Windows native packet service failed before cleanup",
                       {{"error", ran.error().text()}});
  co_return std::unexpected(
      VpnError::kernel_forwarding({.kind = KernelForwardingError::Kind::WindowsCleanup, .detail = std::move(text)}));
}

asio::awaitable<common::Result<void, VpnError>> userspace_road(ForwardingStart in) {
  // Everything of the gateway stops with this token when the run ends, however it ends.
  const auto gateway_token = in.token.child();
  auto started = start_userspace(*in.service.config, in.dns_servers, gateway_token, *in.status, in.executor, in.admission,
                                 in.build);
  if (!started) {
    gateway_token.cancel();
    co_return co_await failed_start(in.service, std::move(started.error()));
  }
  auto device = gateway_device(started->gateway, in.admission, in.service.config->mtu, started->home_forwarder,
                               gateway_token);
  in.service.decisions.forwarding =
      home_session_forwarding(started->home_forwarder, *in.service.config, in.dns_servers, in.executor, in.runtime,
                              in.interfaces);
  auto ran = co_await attached::run(std::move(in.service), in.token, in.status, std::move(device));
  gateway_token.cancel();
  co_return ran;
}

}  // namespace

KernelForwarding windows_forwarding(common::rt::Runtime* runtime) {
  using kernel_gateway::windows::network::ForwardingLease;
  KernelForwarding operations;
  operations.start = [runtime](const config::AppConfig& config, common::rt::CancellationToken token)
      -> asio::awaitable<common::Result<KernelStarted, VpnError>> {
    kernel_gateway::NativeStartup steps;
    if (runtime) steps.blocking = runtime->blocking_executor();
    auto started = co_await kernel_gateway::KernelGateway::start_windows(config, std::move(token), std::move(steps));
    if (!started) co_return std::unexpected(std::move(started.error()));
    auto lease = std::make_shared<ForwardingLease>(std::move(started->lease));
    co_return KernelStarted{.lease = std::move(lease), .device = std::move(started->tunnel.device)};
  };
  operations.release = [](std::shared_ptr<void> held) -> asio::awaitable<common::Result<void, VpnError>> {
    auto lease = std::static_pointer_cast<ForwardingLease>(std::move(held));
    if (!lease) co_return common::Result<void, VpnError>{};
    co_return co_await kernel_gateway::windows::network::watch_lease_cleanup(*lease);
  };
  return operations;
}

std::shared_ptr<attached::PacketDeviceHolder> gateway_device(std::shared_ptr<UserspaceGateway> gateway,
                                                            std::shared_ptr<admission::AdmissionState> admission,
                                                            std::uint16_t mtu, std::shared_ptr<HomeForwarder> forwarder,
                                                            common::rt::CancellationToken gateway_token) {
  auto holder = std::make_shared<attached::PacketDeviceHolder>();
  if (forwarder) {
    holder->shutdown_home_forwarder = [forwarder]() -> asio::awaitable<attached::WorkerResult> {
      co_return co_await forwarder->shutdown();
    };
  }
  holder->road = packet_device_road(std::make_shared<GatewayPacketDevice>(
      std::move(gateway), std::move(admission), mtu, std::move(forwarder), std::move(gateway_token)));
  return holder;
}

namespace {

// The selected home interface as a device's stack sees it when it is prepared: its usable
// addresses and networks, and the mDNS context of its queries (the scope read afresh for each,
// answers taken from the approved and the interface's networks and from link-local IPv6 on it).
void add_home_interface(userspace_gateway::home_forwarder::HomeForwardingContext& context,
                        const config::HostHomePolicy& policy, common::rt::Runtime* runtime,
                        std::shared_ptr<platform::network_interfaces::InterfaceLister> lister) {
  if (!lister) lister = std::make_shared<platform::network_interfaces::SystemInterfaceLister>();
  auto adapters = lister->list_adapters();
  if (!adapters) return;
  for (const auto& adapter : *adapters) {
    if (adapter.name != policy.selected_interface.name()) continue;
    auto usable = home_setup::usable_interface_addresses(adapter);
    context.interface_scope =
        userspace_gateway::mdns::HomeMdnsScope{.addresses = usable.addresses, .networks = usable.networks};
    auto networks = policy.approved_networks;
    networks.insert(networks.end(), usable.networks.begin(), usable.networks.end());
    // The queries leave over IPv6 exactly when the interface has a usable IPv6 address (the
    // scope's IPv6 part); only then is there an IPv6 link to take answers from.
    const bool ipv6 = std::any_of(usable.addresses.begin(), usable.addresses.end(),
                                  [](const common::ip_network::IpAddress& a) { return a.is_v6(); });
    auto accepts = permitted_sources(
        networks, ipv6 && adapter.index != 0 ? std::optional<std::uint32_t>(adapter.index) : std::nullopt);
    context.mdns = std::make_shared<const userspace_gateway::home_mdns::HomeMdns>(userspace_gateway::home_mdns::HomeMdns{
        .scope = home_setup::mdns_scope::current_scope(runtime, lister, policy),
        .accepts_source = std::move(accepts)});
    return;
  }
}

}  // namespace

admission::home_admission::HomeSessionForwarding home_session_forwarding(std::shared_ptr<HomeForwarder> forwarder,
                                                                         const config::AppConfig& config,
                                                                         std::vector<common::ip_network::IpAddress> dns_servers,
                                                                         asio::any_io_executor executor,
                                                                         common::rt::Runtime* runtime,
                                                                         std::shared_ptr<platform::network_interfaces::InterfaceLister> interfaces) {
  auto policy = config.home_host ? std::make_shared<const config::HostHomePolicy>(*config.home_host) : nullptr;
  admission::home_admission::HomeSessionForwarding forwarding;
  forwarding.prepare = [forwarder, policy, dns_servers = std::move(dns_servers), runtime, interfaces](
                           admission::LeaseHandle lease) -> asio::awaitable<common::Result<void, VpnError>> {
    if (!lease || !lease->home || !lease->home->authorization())
      co_return std::unexpected(VpnError::state("Home lease has no authorization"));
    const HomeDnsPolicy kind = lease->home->authorization()->grant().route_set.dns_kind;
    auto device = userspace_gateway::home_budget::HomeBudget::reserve_device(forwarder->budget(), forwarder->mtu());
    if (!device) co_return std::unexpected(std::move(device.error()));
    userspace_gateway::home_forwarder::HomeForwardingContext context;
    context.dns.kind = kind;
    // Strict Home DNS asks the home resolver alone; the fallback the host's servers in turn.
    if (kind == HomeDnsPolicy::StrictHome && policy)
      context.dns.servers.emplace_back(policy->strict_resolver.address, policy->strict_resolver.port);
    if (kind == HomeDnsPolicy::HostFallback) {
      for (const auto& server : dns_servers) context.dns.servers.emplace_back(server, 53);
    }
    if (policy) add_home_interface(context, *policy, runtime, interfaces);
    auto prepared = co_await forwarder->prepare_session(std::move(*device), std::move(lease), std::move(context));
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    co_return common::Result<void, VpnError>{};
  };
  forwarding.confirm = [forwarder](const admission::LeaseHandle& lease) -> common::Result<void, VpnError> {
    if (!lease || !lease->home || !lease->home->authorization())
      return std::unexpected(VpnError::state("Home lease has no authorization"));
    const auto& inner = lease->home->authorization();
    return forwarder->commit_session(admission::home_authorization::HomeAuthorization(inner), inner->grant().session_id);
  };
  forwarding.abandon = [forwarder, executor](admission::LeaseHandle lease) {
    asio::co_spawn(
        executor,
        [](std::shared_ptr<HomeForwarder> forwarder, admission::LeaseHandle lease) -> asio::awaitable<void> {
          auto retired = co_await forwarder->retire_session(lease);
          if (!retired)
            common::log::warn("mesh_vpn::service::forwarding", "Home forwarder retirement failed",
                              {{"error", retired.error().text()}});
        }(forwarder, std::move(lease)),
        asio::detached);
  };
  return forwarding;
}

asio::awaitable<common::Result<void, VpnError>> start(ForwardingStart in) {
  if (in.service.config->host_forwarding == config::HostForwarding::Kernel) co_return co_await kernel_road(std::move(in));
  co_return co_await userspace_road(std::move(in));
}

}  // namespace mesh_vpn::service::forwarding
