// The sockets through which Home multicast DNS queries leave on one LAN interface: multicast sent
// from that interface's address with the TTL (hop limit) 255 that multicast DNS requires.
//
//   auto v4 = home_mdns::open_mdns_sender_v4(executor, interface_address);  // or the system's error
//   auto v6 = home_mdns::open_mdns_sender_v6(executor, {scoped_address, 0});  // the address with its scope id
//
// Neither joins a group or sets the loop-back option; both are non-blocking, closed on exec and
// registered with the executor. A failing step closes the half-made socket.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/io_error.h"
#include "common/result.h"

namespace mesh_vpn::userspace_gateway::home_mdns {

// IP_MULTICAST_IF the address, IP_MULTICAST_TTL 255, bound to the address with port 0.
common::Result<boost::asio::ip::udp::socket, common::IoError> open_mdns_sender_v4(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::address_v4& address);
// IPv6-only, IPV6_MULTICAST_IF the address's scope (interface index), IPV6_MULTICAST_HOPS 255,
// bound to the address and scope.
common::Result<boost::asio::ip::udp::socket, common::IoError> open_mdns_sender_v6(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::udp::endpoint& address);

}  // namespace mesh_vpn::userspace_gateway::home_mdns
