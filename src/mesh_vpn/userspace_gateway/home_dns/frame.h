// The one writer of Home DNS over TCP framing (a 2-byte big-endian length, then the message),
// used for answers to a device's stream and for queries to the home resolver's connection.
//
//   auto written = co_await home_dns::write_frame(stream, answer, authorization, cancel);
//   if (!written) end_connection(written.error());   // a partial frame may be on the stream
//
// The prefix, the message and the flush are three guarded steps (home_dns/guarded.h), each with
// its own 5 s from its own start; a message of 65,536 bytes or more is refused before anything is
// written (`Protocol` "strict Home DNS TCP frame is too large"). A write that accepts no byte is
// an I/O error; nothing is logged and nothing is kept between calls.
#pragma once

#include <cstdint>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/result.h"
#include "common/rt/cancellation.h"
#include "ipstack_bridge/tcp/stream.h"
#include "mesh_vpn/admission/home_authorization.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::userspace_gateway::home_dns {

inline constexpr std::size_t kTcpFrameLimit = 65'535;

// `Protocol` "strict Home DNS TCP frame is too large".
VpnError frame_too_large();

boost::asio::awaitable<common::Result<void, VpnError>> write_frame(
    ipstack_bridge::tcp::TcpStream& stream, std::span<const std::uint8_t> message,
    const admission::home_authorization::HomeAuthorization& authorization, common::rt::CancellationToken cancel);
boost::asio::awaitable<common::Result<void, VpnError>> write_frame(
    boost::asio::ip::tcp::socket& socket, std::span<const std::uint8_t> message,
    const admission::home_authorization::HomeAuthorization& authorization, common::rt::CancellationToken cancel);

}  // namespace mesh_vpn::userspace_gateway::home_dns
