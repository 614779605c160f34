// The IPv6 egress probe against real routes in a namespace of its own, the watch that keeps the
// gateway's flag current (on a short interval with a scripted probe), and the Home mDNS sender
// sockets with their options.
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "ipstack_bridge/tcp/captured_log.h"
#include "mesh_vpn/userspace_gateway/gateway.h"
#include "mesh_vpn/userspace_gateway/home_mdns/sender_sockets.h"
#include "support/network_namespace.h"

namespace mesh_vpn::userspace_gateway {
namespace ipv6_egress_test {
namespace asio = boost::asio;
using namespace std::chrono_literals;

// In the namespace: no route, then a default route over a dummy link, then none again. Exit
// status: 0, or the number of the step that went wrong.
int probe_steps() {
  if (host_has_ipv6_route()) return 1;
  if (std::system("ip link add gwv6 type dummy && ip link set gwv6 up && "
                  "ip -6 addr add 2001:db8:77::2/64 dev gwv6 nodad && "
                  "ip -6 route add default via 2001:db8:77::1 dev gwv6") != 0) {
    return 2;
  }
  if (!host_has_ipv6_route()) return 3;
  if (std::system("ip -6 route del default") != 0) return 4;
  if (host_has_ipv6_route()) return 5;
  return 0;
}

TEST(GatewayIpv6Egress, TheProbeFollowsTheDefaultRoute) {
  const int status = support::status_in_own_namespace(probe_steps);
  if (status == 77) GTEST_SKIP() << "no network namespace can be made here";
  EXPECT_EQ(status, 0);
}

TEST(GatewayIpv6Egress, TheWatchLogsEachChangeOnceAndEndsWithTheToken) {
  ipstack_bridge_test::CapturedLog log("mesh_vpn=info");
  asio::io_context io;
  common::rt::CancellationToken token;
  auto flag = std::make_shared<std::atomic<bool>>(true);
  // The first probe agrees with the start-up's; the route then goes for two probes and comes back.
  const std::vector<bool> answers{true, false, false, true, true};
  std::atomic<std::size_t> probes{0};
  std::atomic<bool> ended{false};
  auto probe = [&] {
    const std::size_t n = probes.fetch_add(1);
    return answers[std::min(n, answers.size() - 1)];
  };
  asio::co_spawn(io, UserspaceGateway::watch_ipv6_egress_every(flag, token, 5ms, probe),
                 [&](std::exception_ptr) { ended = true; });
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (probes < answers.size() && std::chrono::steady_clock::now() < give_up) io.run_for(5ms);
  token.cancel();
  io.run_for(1s);
  EXPECT_TRUE(ended);
  ASSERT_GE(probes.load(), answers.size());
  auto changes = log.named("gateway IPv6 egress changed");
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].fields.at(0).value, "false");
  EXPECT_EQ(changes[1].fields.at(0).value, "true");
  EXPECT_TRUE(flag->load());
}

TEST(GatewayIpv6Egress, TheStartUpProbeIsLoggedAndTheWatchIsSpawned) {
  ipstack_bridge_test::CapturedLog log("mesh_vpn=info");
  asio::io_context io;
  common::rt::CancellationToken token;
  auto flag = UserspaceGateway::detect_ipv6_egress(token, io.get_executor());
  ASSERT_TRUE(flag);
  auto detected = log.named("gateway IPv6 egress detected");
  ASSERT_EQ(detected.size(), 1u);
  EXPECT_EQ(detected[0].fields.at(0).value, flag->load() ? "true" : "false");
  token.cancel();
  io.run_for(1s);
  EXPECT_TRUE(io.stopped());  // the watch ended with the token
}

template <class Value>
Value option(int fd, int level, int name) {
  Value value{};
  socklen_t length = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &length), 0);
  return value;
}

TEST(HomeMdnsSenders, TheSocketsSendFromTheInterfaceWithTtl255) {
  asio::io_context io;
  auto v4 = home_mdns::open_mdns_sender_v4(io.get_executor(), asio::ip::make_address_v4("127.0.0.1"));
  ASSERT_TRUE(v4) << v4.error().text();
  const int fd4 = v4->native_handle();
  EXPECT_EQ(option<std::uint8_t>(fd4, IPPROTO_IP, IP_MULTICAST_TTL), 255);
  EXPECT_EQ(option<in_addr>(fd4, IPPROTO_IP, IP_MULTICAST_IF).s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(v4->local_endpoint().address(), asio::ip::make_address("127.0.0.1"));
  EXPECT_NE(v4->local_endpoint().port(), 0);
  EXPECT_TRUE(::fcntl(fd4, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(fd4, F_GETFD) & FD_CLOEXEC);

  const unsigned lo = ::if_nametoindex("lo");
  auto scoped = asio::ip::make_address_v6("::1");
  scoped.scope_id(lo);
  auto v6 = home_mdns::open_mdns_sender_v6(io.get_executor(), {scoped, 0});
  if (!v6 && v6.error().code() == EADDRNOTAVAIL) GTEST_SKIP() << "no IPv6 loopback here";
  ASSERT_TRUE(v6) << v6.error().text();
  const int fd6 = v6->native_handle();
  EXPECT_EQ(option<int>(fd6, IPPROTO_IPV6, IPV6_V6ONLY), 1);
  EXPECT_EQ(option<int>(fd6, IPPROTO_IPV6, IPV6_MULTICAST_HOPS), 255);
  EXPECT_EQ(option<int>(fd6, IPPROTO_IPV6, IPV6_MULTICAST_IF), static_cast<int>(lo));
  EXPECT_EQ(v6->local_endpoint().address().to_v6().to_bytes(), scoped.to_bytes());
}

TEST(HomeMdnsSenders, AnAddressNotOnTheHostIsTheSystemsError) {
  asio::io_context io;
  auto foreign = home_mdns::open_mdns_sender_v4(io.get_executor(), asio::ip::make_address_v4("192.0.2.1"));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().code(), EADDRNOTAVAIL);
  auto wrong_family = home_mdns::open_mdns_sender_v6(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_FALSE(wrong_family);
  EXPECT_EQ(wrong_family.error().code(), EAFNOSUPPORT);
}

}  // namespace ipv6_egress_test
}  // namespace mesh_vpn::userspace_gateway
