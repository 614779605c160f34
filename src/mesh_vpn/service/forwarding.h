// The userspace road of a host run's forwarding start-up: the gateway's TCP capacity from the
// host's memory, its DNS upstreams (the configured overrides, else two public resolvers) and the
// Home budget planned from the same memory figure, the first IPv6 egress probe (its watch spawned
// under the gateway token), then the gateway's one userspace stack, built with the gateway's
// values, and its runner spawned under the gateway token.
//
//   auto gateway = forwarding::start_userspace(config, gateway_token, status, executor, admission);
//   if (!gateway) { co_await mesh::stop_transport(engine); co_return std::unexpected(gateway.error()); }
//   ... the run, holding *gateway ...;  gateway_token.cancel();
//
// The TCP accept loop (its ceiling the stack's socket limit) and the UDP sessions are spawned
// beside the runner with the stack's listener and UDP socket, and ask `admission`'s lease table
// before and while each flow forwards; a device's UDP query to the gateway's DNS address is
// answered from the DNS upstreams. The mDNS bridge runs beside them: it forwards the queries put
// on `mdns_queries` through the home interface of the host's Home policy (none without one) and
// puts the answers on `mdns_replies`. Nothing writes device packets into the gateway record or
// reads its packets yet (its ingress is to feed the bridge and its reads to take the replies):
// the record holds the stack's packet side for the run.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "common/result.h"
#include "common/rt/cancellation.h"
#include "common/rt/channel.h"
#include "ipstack_bridge/stack/build.h"
#include "mesh_vpn/admission/admission_state.h"
#include "mesh_vpn/config/app_config.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/status.h"
#include "mesh_vpn/userspace_gateway/home_budget.h"

namespace mesh_vpn::userspace_gateway {
struct UserspaceGateway;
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
  // The mDNS bridge's ends: the packet device's ingress sends recognised queries, its reads take
  // the answer packets.
  common::rt::BoundedSender<std::vector<std::uint8_t>> mdns_queries;
  common::rt::Receiver<std::vector<std::uint8_t>> mdns_replies;
};

// Sets the status "Starting userspace VPN host", sizes the gateway (the capacity's, the DNS
// overrides' and the Home plan's errors end the start), builds the stack ("cannot create
// userspace IP stack: " + the build's error; "userspace TCP/IP stack runner is unavailable",
// "userspace UDP forwarding is unavailable", "userspace TCP forwarding is unavailable" for a
// missing part) and spawns its runner and TCP accept loop on `executor` until `gateway_token` is
// cancelled.
common::Result<UserspaceStack, VpnError> start_userspace(const config::AppConfig& config,
                                                         const common::rt::CancellationToken& gateway_token,
                                                         status::VpnRuntimeState& status,
                                                         const boost::asio::any_io_executor& executor,
                                                         std::shared_ptr<admission::AdmissionState> admission);

}  // namespace mesh_vpn::service::forwarding
