// The per-device tasks of a Home forwarder session: the supervisor that runs the device stack's
// runner, its egress task and its UDP and TCP workers as one group, and the egress task, which
// puts every packet the device's stack emits on the run's Home egress queue.
//
//   co_spawn(executor, stack::run(std::move(inputs)), ...);     // ends once every worker has
//
// The first worker to end cancels the session token, which ends the others; a worker that throws
// is logged once, ERROR "Home stack worker failed". The egress task drops an emitted packet over
// 65,575 bytes or one that fails the tunnel inspection, waits while the egress queue is full, and
// ends quietly on the session's or the authorization's cancellation, the end of the stack and a
// lapsed authorization; any other end is ERROR "Home stack egress stopped".
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/cancellation.h"
#include "common/rt/channel.h"
#include "common/rt/clock.h"
#include "ipstack_bridge/stack/ip_packet_stack.h"
#include "ipstack_bridge/tcp/runner.h"
#include "ipstack_bridge/tcp/stream.h"
#include "ipstack_bridge/udp.h"
#include "mesh_vpn/userspace_gateway/home_forwarder/home_forwarder.h"

namespace mesh_vpn::userspace_gateway::home_forwarder::stack {

// What one device's worker group is given.
struct WorkerInputs {
  ipstack_bridge::udp::UdpDatagramSocket udp;
  ipstack_bridge::tcp::TcpListener listener;
  ipstack_bridge::tcp::TcpRunner runner;
  ipstack_bridge::stack::PacketStream stream;
  HomeAuthorization authorization;
  std::shared_ptr<home_budget::HomeBudget> budget;
  std::shared_ptr<home_budget::HomeDeviceShare> share;
  common::rt::BoundedSender<HomeEgressPacket> egress;
  common::rt::CancellationToken session;
  HostDnsPolicy dns;
  std::shared_ptr<const home_mdns::HomeMdns> mdns;
  std::array<std::uint8_t, 16> tunnel_ipv6{};
  std::array<std::uint8_t, 4> tunnel_ipv4{};
  std::uint16_t mtu = 0;
};

boost::asio::awaitable<void> run(WorkerInputs inputs);

boost::asio::awaitable<void> run_egress(ipstack_bridge::stack::PacketStream stream, HomeAuthorization authorization,
                                        common::rt::CancellationToken session,
                                        common::rt::BoundedSender<HomeEgressPacket> egress, std::uint16_t mtu);

// Completes once either token is cancelled.
boost::asio::awaitable<void> either_cancelled(common::rt::CancellationToken a, common::rt::CancellationToken b);

}  // namespace mesh_vpn::userspace_gateway::home_forwarder::stack
