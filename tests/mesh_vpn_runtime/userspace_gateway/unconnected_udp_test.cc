/*
 * Checks, over real loopback sockets, that a UDP socket from bind_unconnected_udp still receives
 * after an earlier send bounced, and that binding reports failures as values. The first test
 * queues a good datagram behind a bounced send and then posts one receive. The second passes in a
 * failed lookup, a lookup without a result and an endpoint the machine cannot bind.
 */
#include "mesh_vpn/userspace_gateway/unconnected_udp.h"

#include <cerrno>
#include <chrono>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace mesh_vpn::userspace_gateway {
namespace unconnected_udp_test {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

TEST(UnconnectedUdp, AnEarlierSendToAClosedPortDoesNotEndItsReceives) {
  boost::asio::io_context io;
  auto socket = bind_unconnected_udp(io.get_executor(), ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(socket) << socket.error().text();
  const auto local = socket->local_endpoint();

  // A port nobody listens on: the kernel answers with ICMP port unreachable.
  ip::udp::socket closed(io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  const auto nowhere = closed.local_endpoint();
  // Binding to port 0 and closing again leaves a port number that was free a moment ago; the
  // endpoint has to be read before the close.
  closed.close();
  socket->send_to(boost::asio::buffer("ping", 4), nowhere);

  ip::udp::socket peer(io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  peer.send_to(boost::asio::buffer("later", 5), local);
  char buffer[16];
  ip::udp::endpoint from;
  boost::system::error_code ec;
  std::size_t n = 0;
  socket->async_receive_from(boost::asio::buffer(buffer), from, [&](boost::system::error_code e, std::size_t got) {
    ec = e;
    n = got;
  });
  // Returns as soon as the receive completes, since no other work is left. If nothing arrives
  // within five seconds, n stays 0 and the comparison below fails.
  io.run_for(5s);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(std::string(buffer, n), "later");
  EXPECT_EQ(from, peer.local_endpoint());
}

TEST(UnconnectedUdp, AResolutionFailureOrNoAddressIsReturned) {
  boost::asio::io_context io;
  auto earlier = bind_unconnected_udp(io.get_executor(), std::unexpected(common::IoError(EHOSTUNREACH, "no such host")));
  ASSERT_FALSE(earlier);
  EXPECT_EQ(earlier.error().text(), "no such host");
  auto none = bind_unconnected_udp(io.get_executor(), std::optional<ip::udp::endpoint>());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "could not resolve to any addresses");
  // An address this machine does not have.
  auto foreign = bind_unconnected_udp(io.get_executor(), ip::udp::endpoint(ip::make_address("192.0.2.77"), 0));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().code(), EADDRNOTAVAIL);
}

}  // namespace unconnected_udp_test
}  // namespace mesh_vpn::userspace_gateway
