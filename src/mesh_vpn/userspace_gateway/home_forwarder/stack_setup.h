// The set-up of an admitted Home device's userspace stack: the stack options of a Home device
// (small queues, UDP and TCP without ICMP, the device's shared TCP pool lease as its socket
// limit, its MTU) and the device's Home stack reservation, which one stack consumes.
//
//   auto setup = HomeForwarder::stack_setup(device);   // "Home stack reservation was already consumed"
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

struct HomeForwarder {
  // Options from the stack defaults with UDP and TCP on, ICMP off, queues of 32, the device's
  // lease (its per-lease maximum is the socket limit), per-socket buffers of 32,768 bytes, TCP
  // windows of 393,216 and 819,200 bytes and the device's MTU; and the stack reservation, taken
  // out of the record. `State` "Home stack reservation was already consumed" when the record's
  // slot is empty; the lease reference taken for the options is then let go again.
  static common::Result<HomeStackSetup, VpnError> stack_setup(HomeDeviceRecord& device);
};

}  // namespace mesh_vpn::userspace_gateway::home_forwarder
