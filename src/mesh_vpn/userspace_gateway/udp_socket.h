// A UDP socket made with the system calls (so that options can be set before it is bound)
// handed to the runtime: the gateway's Home mDNS and bridge sockets are made this way.
//
//   common::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
//   ... setsockopt, bind ...
//   auto socket = userspace_gateway::adopt_udp_socket(executor, std::move(fd), /*v6=*/false);
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/io_error.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace mesh_vpn::userspace_gateway {

// The socket registered with `executor`; on failure the descriptor is closed.
common::Result<boost::asio::ip::udp::socket, common::IoError> adopt_udp_socket(const boost::asio::any_io_executor& executor,
                                                                              common::UniqueFd fd, bool v6);

}  // namespace mesh_vpn::userspace_gateway
