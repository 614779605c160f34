// The gateway's TCP rules without a stack: destination classes, the DNS address expansion, the
// elastic connection limit, and the host connect with its loopback refusal over real sockets.
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <gtest/gtest.h>

#include "mesh_vpn/userspace_gateway/gateway.h"

namespace mesh_vpn::userspace_gateway {
namespace tcp_forwarding_test {
namespace asio = boost::asio;
using asio::ip::make_address;
using namespace std::chrono_literals;

// make_address throws on malformed text, so a mistyped literal fails the test instead of comparing
// some default address.
SocketAddress at(const char* address, std::uint16_t port) { return SocketAddress(make_address(address), port); }

TEST(GatewayTcpRules, DestinationClassesFollowTheTableInOrder) {
  struct Case {
    const char* address;
    std::uint16_t port;
    bool internet;
  };
  for (const auto& c : {Case{"10.77.0.1", 53, true}, Case{"10.77.0.1", 80, false}, Case{"10.1.2.3", 443, false},
                        Case{"127.0.0.1", 80, false}, Case{"172.16.0.1", 1, false}, Case{"172.32.0.1", 1, true},
                        Case{"192.168.1.10", 22, false}, Case{"169.254.1.1", 80, false}, Case{"224.0.0.251", 5353, false},
                        Case{"255.255.255.255", 9, false}, Case{"0.0.0.0", 80, true}, Case{"8.8.8.8", 443, true},
                        Case{"fd77:a7c1:5e3b::1", 53, true}, Case{"fd77:a7c1:5e3b::1", 80, false}, Case{"::1", 80, false},
                        Case{"fe80::1", 80, false}, Case{"ff02::fb", 5353, false}, Case{"fc00::1", 1, false},
                        Case{"2001:db8::1", 443, true}, Case{"::", 80, true}}) {
    EXPECT_EQ(internet_destination(at(c.address, c.port)), c.internet) << c.address << " port " << c.port;
  }
}

TEST(GatewayTcpRules, TheGatewayDnsAddressBecomesEveryServerOnPort53) {
  const std::vector<common::ip_network::IpAddress> servers = {make_address("192.0.2.53"), make_address("2001:db8::53")};
  // Vector equality also pins the order: targets come out in the order of the configured servers.
  EXPECT_EQ(gateway_dns_targets(at("10.77.0.1", 53), servers),
            (std::vector<SocketAddress>{at("192.0.2.53", 53), at("2001:db8::53", 53)}));
  EXPECT_EQ(gateway_dns_targets(at("fd77:a7c1:5e3b::1", 53), servers).size(), 2u);
  // Any port but 53 leaves the destination as it is, as a single target, even on the gateway's
  // address.
  EXPECT_EQ(gateway_dns_targets(at("10.77.0.1", 853), servers), (std::vector<SocketAddress>{at("10.77.0.1", 853)}));
  // With no servers the result is empty; the gateway's address is not handed back as a target.
  EXPECT_TRUE(gateway_dns_targets(at("fd77:a7c1:5e3b::1", 53), {}).empty());
}

TEST(GatewayTcpRules, TheLimitGrowsByHalfItselfUpToTheCeiling) {
  struct Case {
    std::uint64_t ceiling;
    std::vector<std::uint64_t> steps;  // the initial limit, then each grown one
  };
  // With ceiling 1000: 256 + 128 = 384, + 192 = 576, + 288 = 864, and + 432 would give 1296, so it
  // is cut to 1000. A ceiling below 256 is itself the initial limit, and the first grow() returns
  // false.
  for (const auto& c : {Case{1'000, {256, 384, 576, 864, 1'000}}, Case{300, {256, 300}}, Case{100, {100}},
                        Case{0, {0}}, Case{200, {200}}}) {
    TcpCapacity capacity(c.ceiling);
    std::vector<std::uint64_t> seen = {capacity.limit()};
    while (capacity.grow()) seen.push_back(capacity.limit());
    EXPECT_EQ(seen, c.steps) << "ceiling " << c.ceiling;
    // No permit is taken here, so the available count must equal the final limit.
    EXPECT_EQ(capacity.permits().available(), c.steps.back()) << "each step adds its permits";
  }
  TcpCapacity small(10);
  EXPECT_EQ(small.initial(), 10u);
  TcpCapacity huge(~std::uint64_t{0});
  EXPECT_EQ(huge.initial(), 256u);
}

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  // The task is moved into the closure, which co_spawn keeps alive until the coroutine ends;
  // result is held by reference and outlives the run below.
  asio::co_spawn(io, [&result, task = std::move(task)]() mutable -> asio::awaitable<void> {
    result.emplace(co_await std::move(task));
  }, asio::detached);
  io.run_for(10s);
  // run_for leaves the context stopped once it runs out of work; without restart, the next run()
  // on the same io would return without executing its task.
  io.restart();
  return std::move(*result);
}

// A listener that counts what reaches it: a kernel that accepted a connection has it queued.
bool pending_connection(asio::ip::tcp::acceptor& acceptor) {
  // Non-blocking mode makes accept on an empty queue return an error at once, which reads as
  // "nothing arrived", instead of hanging the test.
  acceptor.non_blocking(true);
  boost::system::error_code ec;
  asio::ip::tcp::socket peer(acceptor.get_executor());
  acceptor.accept(peer, ec);
  return !ec;
}

TEST(GatewayTcpConnect, HostLoopbackIsRefusedBeforeAnySocketIsOpened) {
  asio::io_context io;
  // One dual-stack listener (it would take [::ffff:127.0.0.1] too) and one on 127.0.0.1.
  asio::ip::tcp::acceptor dual(io);
  dual.open(asio::ip::tcp::v6());
  // Must come before bind; with it off, IPv4 connections to this port reach the listener as mapped
  // addresses.
  dual.set_option(asio::ip::v6_only(false));
  dual.bind(asio::ip::tcp::endpoint(asio::ip::address_v6::any(), 0));
  dual.listen();
  const auto port = dual.local_endpoint().port();
  asio::ip::tcp::acceptor v4(io, asio::ip::tcp::endpoint(make_address("127.0.0.2"), 0));
  for (const auto& to : {at("127.0.0.1", port), at("::1", port), at("::ffff:127.0.0.1", port),
                         at("127.0.0.2", v4.local_endpoint().port())}) {
    auto connected = run(io, UserspaceGateway::connect_tcp(to));
    ASSERT_FALSE(connected) << to;
    EXPECT_EQ(connected.error().code(), ECONNREFUSED) << to;
  }
  EXPECT_FALSE(pending_connection(dual)) << "nothing reached the host's loopback";
  EXPECT_FALSE(pending_connection(v4));
}

TEST(GatewayTcpConnect, AnEmptyCandidateListFailsAtOnce) {
  asio::io_context io;
  auto none = run(io, UserspaceGateway::connect_first({}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no TCP egress destinations available");
  EXPECT_EQ(none.error().code(), EINVAL);
}

}  // namespace tcp_forwarding_test
}  // namespace mesh_vpn::userspace_gateway
