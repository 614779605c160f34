// An unconnected UDP socket of the runtime bound to a local address, for the gateway's multicast
// DNS query forwarding: it sends to many peers, and an ICMP error about an earlier send must not
// end its receives.
//
//   auto socket = userspace_gateway::bind_unconnected_udp(executor, udp::endpoint(udp::v4(), 0));
#pragma once

#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/io_error.h"
#include "common/result.h"

namespace mesh_vpn::userspace_gateway {

// `local` as it was resolved: its error is returned unchanged, no address gives "could not
// resolve to any addresses"; else the bound socket, or the failing step's error (the socket is
// closed then).
common::Result<boost::asio::ip::udp::socket, common::IoError> bind_unconnected_udp(
    const boost::asio::any_io_executor& executor,
    const common::Result<std::optional<boost::asio::ip::udp::endpoint>, common::IoError>& local);

}  // namespace mesh_vpn::userspace_gateway
