// The IPv6 egress probe against real routes in a namespace of its own, and the watch that keeps
// the gateway's flag current (on a short interval with a scripted probe).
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
#include "support/network_namespace.h"

namespace mesh_vpn::userspace_gateway {
namespace ipv6_egress_test {
namespace asio = boost::asio;
using namespace std::chrono_literals;

// In the namespace: no route, then a default route over a veth link, then none again. Exit
// status: 0, or the number of the step that went wrong.
int probe_steps() {
  if (host_has_ipv6_route()) return 1;
  if (std::system("ip link add gwv6 type veth peer name gwv6p && ip link set gwv6 up && ip link set gwv6p up && "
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

// In the namespace: the start-up probe finds a default route; the route is then dropped and the
// gateway's own watch, on its own interval, clears the flag at its next probe with one change
// logged. Exit status: 0, or the number of the step that went wrong.
int route_flip_steps() {
  ipstack_bridge_test::CapturedLog log("mesh_vpn=info");
  if (std::system("ip link add gwv6 type veth peer name gwv6p && ip link set gwv6 up && ip link set gwv6p up && "
                  "ip -6 addr add 2001:db8:77::2/64 dev gwv6 nodad && "
                  "ip -6 route add default via 2001:db8:77::1 dev gwv6") != 0) {
    return 1;
  }
  asio::io_context io;
  common::rt::CancellationToken token;
  auto flag = UserspaceGateway::detect_ipv6_egress(token, io.get_executor());
  if (!flag || !flag->load()) return 2;
  if (std::system("ip -6 route del default") != 0) return 3;
  const auto dropped = std::chrono::steady_clock::now();
  // One probe interval (10 s) at the most, with room for a busy machine.
  while (flag->load() && std::chrono::steady_clock::now() - dropped < 30s) io.run_for(50ms);
  if (flag->load()) return 4;
  if (std::chrono::steady_clock::now() - dropped < 9s) return 5;  // not before its interval
  io.run_for(100ms);
  const auto changes = log.named("gateway IPv6 egress changed");
  if (changes.size() != 1 || changes[0].fields.at(0).value != "false") return 6;
  token.cancel();
  io.run_for(1s);
  return io.stopped() ? 0 : 7;
}

TEST(GatewayIpv6Egress, ADroppedDefaultRouteClearsTheFlagAtTheNextProbe) {
  const int status = support::status_in_own_namespace(route_flip_steps);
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

}  // namespace ipv6_egress_test
}  // namespace mesh_vpn::userspace_gateway
