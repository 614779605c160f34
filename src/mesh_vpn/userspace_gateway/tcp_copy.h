// The two-way copy of one forwarded TCP connection: the device's stream on one side, the host's
// connection on the other, straight between the stream's staging rings and the host socket
// (ipstack_bridge/tcp/host_socket.h). A direction that reads the end of
// its source shuts the other side's writing half; the copy ends when both directions have, or at
// the first error, which ends the other direction too.
//
//   auto pair = std::make_shared<TcpCopyPair>(TcpCopyPair{std::move(stream), std::move(socket)});
//   int error = co_await copy_tcp(pair);          // 0: both ended cleanly; else the errno
//
// Aborting the copy aborts both directions and still waits for them, so the pair outlives every
// operation on it.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ipstack_bridge/tcp/stream.h"

namespace mesh_vpn::userspace_gateway {

// Both halves of one connection, shared by the copy and the task that ends it.
struct TcpCopyPair {
  ipstack_bridge::tcp::TcpStream stream;
  boost::asio::ip::tcp::socket socket;
};

boost::asio::awaitable<int> copy_tcp(std::shared_ptr<TcpCopyPair> pair);

}  // namespace mesh_vpn::userspace_gateway
