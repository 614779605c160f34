// The host access check answers from the host's addresses as they are at the moment of the call:
// an address the host gains or loses between two datagrams of a flow changes the next answer,
// in each network namespace for itself.
#include <sched.h>

#include <cstdlib>
#include <string>
#include <thread>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "mesh_vpn/userspace_gateway/home_forwarder/tcp.h"
#include "support/network_namespace.h"

namespace host_access_test {

namespace asio = boost::asio;
using mesh_vpn::userspace_gateway::home_forwarder::tcp::host_access_refused;

// Exit codes of the child: 0 passed, 77 skipped, otherwise the step that failed.
int gained_and_lost() {
  const auto v4 = asio::ip::make_address("10.200.0.9");
  const auto v6 = asio::ip::make_address("fd00:200::9");
  if (std::system("ip link set lo up") != 0) return 77;
  for (int round = 0; round < 3; ++round) {
    if (host_access_refused(v4, 80) || host_access_refused(v6, 80)) return 10 + round;
    if (std::system("ip -4 addr add 10.200.0.9/32 dev lo && ip -6 addr add fd00:200::9/128 dev lo nodad") != 0) return 77;
    if (!host_access_refused(v4, 80)) return 20 + round;
    if (!host_access_refused(v6, 80)) return 30 + round;
    // A thread of the same process in another namespace, where the address is nobody's.
    int elsewhere = -1;
    std::thread other([&] {
      if (::unshare(CLONE_NEWNET) != 0) return;
      elsewhere = host_access_refused(v4, 80) ? 1 : 0;
    });
    other.join();
    if (elsewhere == 1) return 40 + round;
    // And back in this one, the address is still the host's.
    if (!host_access_refused(v4, 80)) return 50 + round;
    if (std::system("ip -4 addr del 10.200.0.9/32 dev lo && ip -6 addr del fd00:200::9/128 dev lo") != 0) return 60 + round;
  }
  if (host_access_refused(v4, 80) || host_access_refused(v6, 80)) return 70;
  return 0;
}

TEST(HomeHostAccess, AnAddressTheHostGainsOrLosesChangesTheNextAnswer) {
  const int status = support::status_in_own_namespace(gained_and_lost);
  if (status == 77) GTEST_SKIP() << "no network namespace with the ip tool here";
  EXPECT_EQ(status, 0) << "10-19: refused before gaining; 20-39: allowed after; 40-49: the other namespace refused; "
                          "50-59: forgotten after the other namespace; 60+: removal";
}

}  // namespace host_access_test
