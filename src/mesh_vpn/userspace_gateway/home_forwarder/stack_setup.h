// The set-up of an admitted Home device's userspace stack: the stack options of a Home device
// (small queues, UDP and TCP without ICMP, the device's shared TCP pool lease as its socket
// limit, its MTU) and the device's Home stack reservation, which one stack consumes.
//
//   auto setup = HomeForwarder::stack_setup(device);   // declared in home_forwarder.h   // "Home stack reservation was already consumed"
//   if (!setup) return std::unexpected(setup.error());
//   session.reservation = std::move(setup->stack_reservation);
//   build(std::move(setup->options));
#pragma once

#include <cstdint>
#include <memory>

#include "common/result.h"
#include "ipstack_bridge/stack/options.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::userspace_gateway::home_forwarder {

// What the set-up reads of a device's budget reservation.
struct HomeDeviceRecord {
  std::shared_ptr<ipstack_bridge::tcp::socket_pool::TcpPoolLease> tcp_lease;
  std::uint16_t mtu = 0;
  // The device's share of the Home stacks, held as the budget hands it out (dropping it gives the
  // share back); empty once a stack has taken it.
  std::shared_ptr<void> stack_reservation;
};

struct HomeStackSetup {
  ipstack_bridge::stack::StackOptions options;  // holds the device's TCP pool lease
  std::shared_ptr<void> stack_reservation;      // taken out of the device record
};


}  // namespace mesh_vpn::userspace_gateway::home_forwarder
