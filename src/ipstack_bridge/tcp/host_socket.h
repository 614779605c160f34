// The copy between an accepted stream and a connected host TCP socket, straight through the
// stream's staging rings: each system call moves all that is staged (both runs of a ring in one
// sendmsg or recvmsg, which is many segments' payload), with no buffer of the caller's between.
//
//   int e = co_await send_staged(stream, socket);         // 0: the stream ended and all went out
//   int e = co_await receive_to_stream(socket, stream);   // 0: the host socket's end of stream
//
// A write the kernel takes only part of removes only that part; the rest goes with the next one
// once the socket has room. Neither shuts anything down: what an end means is the caller's. Any
// other outcome is the system error number that stopped the copy (EPIPE from a stream whose send
// half finished, ECANCELED when the wait was aborted).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ipstack_bridge/tcp/stream.h"

namespace ipstack_bridge::tcp {

// Device to host: the stream's received bytes into `socket`, until the stream's end of stream.
// While it runs the stack's runner writes `socket` as well, as it moves bytes into the staging
// (TcpStreamControl::receive_sink), so `socket` stays open until it has returned.
boost::asio::awaitable<int> send_staged(TcpStream& stream, boost::asio::ip::tcp::socket& socket);

// Host to device: what `socket` receives into the stream's send staging, until the socket's end
// of stream. While it runs the stack's runner reads `socket` as well, as its grants make room
// (TcpStreamControl::send_source), so `socket` stays open until it has returned.
boost::asio::awaitable<int> receive_to_stream(boost::asio::ip::tcp::socket& socket, TcpStream& stream);

}  // namespace ipstack_bridge::tcp
