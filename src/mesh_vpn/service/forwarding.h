// The forwarding start-up of a host run: the configured host forwarding turned into the run's
// packet device, then the supervised run over it (attached::run) for as long as the run lasts.
//
//   auto ended = co_await forwarding::start({.service = std::move(service), .dns_servers = resolvers,
//                                            .admission = state, .token = run_token, .status = status,
//                                            .executor = executor});
//
// The userspace road: the gateway's TCP capacity from the host's memory, its DNS upstreams (the
// run's resolvers, else two public ones) and the Home budget planned from the same memory
// figure, the first IPv6 egress probe (its watch spawned under the gateway token), then the
// gateway's one userspace stack, built with the gateway's values, and its runner, TCP accept
// loop, UDP sessions and mDNS bridge spawned under the gateway token, a child of the run token
// cancelled when the run ends. The forwarders ask `admission`'s lease table before and while each
// flow forwards; a device's UDP query to the gateway's DNS address is answered from the DNS
// upstreams. The gateway is the run's packet device: the host loop writes device packets into
// its stack, the enqueue task reads the stack's packets.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/result.h"
#include "common/rt/cancellation.h"
#include "common/rt/channel.h"
#include "common/rt/runtime.h"
#include "ipstack_bridge/stack/build.h"
#include "mesh_vpn/admission/admission_state.h"
#include "mesh_vpn/config/app_config.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/service/attached.h"
#include "mesh_vpn/status.h"
#include "mesh_vpn/userspace_gateway/home_budget.h"
#include "platform/network_interfaces.h"
#include "platform/tun.h"

namespace mesh_vpn::userspace_gateway {
struct UserspaceGateway;
namespace home_forwarder {
class HomeForwarder;
}
}

namespace mesh_vpn::service::forwarding {

// What the run holds of the gateway stack while it lives.
struct UserspaceStack {
  // The gateway record, the packet device over the stack's packet side.
  std::shared_ptr<userspace_gateway::UserspaceGateway> gateway;
  std::uint64_t tcp_socket_limit = 0;
  std::uint64_t memory_bytes = 0;
  std::shared_ptr<userspace_gateway::home_budget::HomeBudget> home_budget;
  std::shared_ptr<std::atomic<bool>> ipv6_egress;
  // The registry of the Home devices' own stacks, under the gateway token.
  std::shared_ptr<userspace_gateway::home_forwarder::HomeForwarder> home_forwarder;
};

// The stack's build (ipstack_bridge::stack::build unless a test gives another).
using StackBuild =
    std::function<common::Result<ipstack_bridge::stack::StackHandles, common::IoError>(ipstack_bridge::stack::StackOptions)>;

// Sets the status "Starting userspace VPN host", sizes the gateway (the capacity's, the DNS
// overrides' and the Home plan's errors end the start), builds the stack ("cannot create
// userspace IP stack: " + the build's error; "userspace TCP/IP stack runner is unavailable",
// "userspace UDP forwarding is unavailable", "userspace TCP forwarding is unavailable" for a
// missing part) and spawns its runner and TCP accept loop on `executor` until `gateway_token` is
// cancelled.
// `dns_servers` are the run's chosen resolvers (none: two public ones).
common::Result<UserspaceStack, VpnError> start_userspace(const config::AppConfig& config,
                                                         const std::vector<common::ip_network::IpAddress>& dns_servers,
                                                         const common::rt::CancellationToken& gateway_token,
                                                         status::VpnRuntimeState& status,
                                                         const boost::asio::any_io_executor& executor,
                                                         std::shared_ptr<admission::AdmissionState> admission,
                                                         const StackBuild& build = nullptr);

// The gateway as the run's packet device: the host loop's packets into its stack, the stack's
// packets to the enqueue task, each under the Home session of the device that holds its
// destination address. With a Home forwarder, a Home device's packets go into the device's own
// stack instead (the forwarder's packet source check), what those stacks emit is read beside the
// gateway stack's output, each packet under its device's authorization, retiring a Home session
// retires its stack and the run's end shuts the forwarder down; the gateway stack's output is
// pumped into a queue by a task that ends with `gateway_token`, the Home stacks' read where the
// forwarder queues it.
std::shared_ptr<attached::PacketDeviceHolder> gateway_device(
    std::shared_ptr<userspace_gateway::UserspaceGateway> gateway, std::shared_ptr<admission::AdmissionState> admission,
    std::uint16_t mtu, std::shared_ptr<userspace_gateway::home_forwarder::HomeForwarder> forwarder = nullptr,
    common::rt::CancellationToken gateway_token = {});

// The Home admission's side of the forwarder: a prepared lease gets the device's share of the
// budget and its own stack (DNS kind from its grant, `dns_servers` its host servers, the selected
// home interface's scope and mDNS context read from the system at that moment, the scope from the
// home-setup cache through `interfaces` on `runtime`'s blocking pool), confirmed by the registry's
// commit check, abandoned by a retirement started on `executor`.
admission::home_admission::HomeSessionForwarding home_session_forwarding(
    std::shared_ptr<userspace_gateway::home_forwarder::HomeForwarder> forwarder, const config::AppConfig& config,
    std::vector<common::ip_network::IpAddress> dns_servers, boost::asio::any_io_executor executor,
    common::rt::Runtime* runtime = nullptr,
    std::shared_ptr<platform::network_interfaces::InterfaceLister> interfaces = nullptr);

// What a kernel start holds for its run: the platform's lease, and the packet device of the
// owned adapter it created (none: the run has no adapter to read or write).
struct KernelStarted {
  std::shared_ptr<void> lease;
  std::shared_ptr<platform::tun::TunDevice> device;
};

// The kernel road's platform operations: the start of the forwarding adapter under a lease, and
// the lease's release after the run. With an adapter, the run's packet device is the kernel
// gateway over it (its reads for the enqueue task under a child of the run token, its lease
// lookups in the run's admission state, the configured MTU), whose Home forwarders are the Home
// devices' own stacks as on the userspace road: a Home device's packets for the host itself go
// to the adapter, its LAN and Internet packets into its stack, prepared at its admission.
struct KernelForwarding {
  std::function<boost::asio::awaitable<common::Result<KernelStarted, VpnError>>(const config::AppConfig&,
                                                                              common::rt::CancellationToken)>
      start;
  std::function<boost::asio::awaitable<common::Result<void, VpnError>>(std::shared_ptr<void>)> release;
};

// This host's operations: the Windows native start (kernel_gateway::KernelGateway::start_windows,
// its driver phase on `runtime`'s blocking pool, or a thread of its own without one), and the
// release of its lease through the lease's watcher.
//
//   in.kernel = forwarding::windows_forwarding(runtime);
KernelForwarding windows_forwarding(common::rt::Runtime* runtime);

struct ForwardingStart {
  attached::AttachedService service;
  std::vector<common::ip_network::IpAddress> dns_servers;
  std::shared_ptr<admission::AdmissionState> admission;
  common::rt::CancellationToken token;
  std::shared_ptr<status::VpnRuntimeState> status;
  boost::asio::any_io_executor executor;
  // None: windows_forwarding(runtime).
  std::optional<KernelForwarding> kernel = std::nullopt;
  StackBuild build = nullptr;
  // The Home mDNS scope's blocking pool and interface lister (none: the system's, read inline).
  common::rt::Runtime* runtime = nullptr;
  std::shared_ptr<platform::network_interfaces::InterfaceLister> interfaces = nullptr;
};

// The forwarding start-up of a host run and then the run itself (attached::run over the
// gateway device); `host_forwarding` kernel takes the kernel road, anything else the userspace
// road. A start-up failure stops the transport before it is returned; the gateway's tasks run
// under a child of the run token, cancelled when the run ends. Kernel road: "Starting kernel VPN
// host", the start's failure as it is; a release failure after the run is `KernelForwarding` "Windows native forwarding cleanup failed: " and its text, a run
// error beside it logged once (ERROR "Windows native packet service failed before cleanup").
boost::asio::awaitable<common::Result<void, VpnError>> start(ForwardingStart in);

}  // namespace mesh_vpn::service::forwarding
