// The host access check answers from the host's addresses as the watch has told them: an address
// the host gains or loses changes the answers once the watch has told of it, in each network
// namespace for itself; and a flow that keeps its answer decides again once the watch told of a change.
#include <sched.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "mesh_vpn/userspace_gateway/home_forwarder/tcp.h"
#include "mesh_vpn/userspace_gateway/host_addresses.h"
#include "support/network_namespace.h"

namespace host_access_test {

namespace asio = boost::asio;
using mesh_vpn::userspace_gateway::home_forwarder::tcp::host_access_refused;

// The answers come from the addresses the namespace's watch has told, a moment after the kernel
// has them: a look waits (bounded) for the answer to follow a change.
bool follows(const asio::ip::address& address, bool refused) {
  for (int i = 0; i < 2000; ++i) {
    if (host_access_refused(address, 80) == refused) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Exit codes of the child: 0 passed, 77 skipped, otherwise the step that failed.
int gained_and_lost() {
  const auto v4 = asio::ip::make_address("10.200.0.9");
  const auto v6 = asio::ip::make_address("fd00:200::9");
  if (std::system("ip link set lo up") != 0) return 77;
  for (int round = 0; round < 3; ++round) {
    if (!follows(v4, false) || !follows(v6, false)) return 10 + round;
    if (std::system("ip -4 addr add 10.200.0.9/32 dev lo && ip -6 addr add fd00:200::9/128 dev lo nodad") != 0) return 77;
    if (!follows(v4, true)) return 20 + round;
    if (!follows(v6, true)) return 30 + round;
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
  if (!follows(v4, false) || !follows(v6, false)) return 70;
  return 0;
}

TEST(HomeHostAccess, AnAddressTheHostGainsOrLosesChangesTheNextAnswer) {
  const int status = support::status_in_own_namespace(gained_and_lost);
  if (status == 77) GTEST_SKIP() << "no network namespace with the ip tool here";
  EXPECT_EQ(status, 0) << "10-19: refused before gaining; 20-39: allowed after; 40-49: the other namespace refused; "
                          "50-59: forgotten after the other namespace; 60+: removal";
}

namespace addresses = mesh_vpn::userspace_gateway::host_addresses;
using mesh_vpn::userspace_gateway::home_forwarder::tcp::HostAccess;

// Waits (bounded) until the list's generation has moved past `seen`, without asking the list
// anything else: only its own waiter can move it.
bool moved_past(const addresses::HostAddresses& list, std::uint64_t seen) {
  for (int i = 0; i < 2000; ++i) {
    if (list.generation() != seen) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// A flow's kept answer: the watch's own waiter moves the generation when an address comes or
// goes, and the flow's next look decides again from it; looks while nothing changed read neither
// the namespace nor the system.
int kept_per_flow() {
  if (std::system("ip link set lo up") != 0) return 77;
  auto list = addresses::HostAddresses::of_this_namespace();
  if (!list) return 1;
  // The LAN peers a flow of each family reaches, and a second flow kept beside them.
  HostAccess v4(list, asio::ip::make_address("10.200.0.9"), 53);
  HostAccess v6(list, asio::ip::make_address("fd00:200::9"), 53);
  HostAccess other(list, asio::ip::make_address("10.200.0.10"), 53);
  if (v4.refused() || v6.refused() || other.refused()) return 2;
  const auto before = addresses::reads();
  for (int i = 0; i < 1000; ++i) {
    if (v4.refused() || v6.refused()) return 3;
  }
  const auto after = addresses::reads();
  if (after.namespace_lookups != before.namespace_lookups || after.system_reads != before.system_reads) return 4;
  for (int round = 0; round < 3; ++round) {
    auto seen = list->generation();
    if (std::system("ip -4 addr add 10.200.0.9/32 dev lo && ip -6 addr add fd00:200::9/128 dev lo nodad") != 0) return 77;
    if (!moved_past(*list, seen)) return 10 + round;
    // Both addresses are told (the IPv6 one may come a moment later): the flows' looks follow.
    bool both = false;
    for (int i = 0; i < 2000 && !both; ++i) {
      both = v4.refused() && v6.refused();
      if (!both) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!both) return 20 + round;
    if (other.refused()) return 30 + round;
    seen = list->generation();
    if (std::system("ip -4 addr del 10.200.0.9/32 dev lo && ip -6 addr del fd00:200::9/128 dev lo") != 0) return 77;
    if (!moved_past(*list, seen)) return 40 + round;
    bool neither = false;
    for (int i = 0; i < 2000 && !neither; ++i) {
      neither = !v4.refused() && !v6.refused();
      if (!neither) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!neither) return 50 + round;
  }
  // The namespace's list is one, shared by its lookers.
  if (addresses::HostAddresses::of_this_namespace() != list) return 60;
  return 0;
}

TEST(HomeHostAccess, AFlowKeepsItsAnswerUntilTheWatchTellsOfAnAddressChange) {
  const int status = support::status_in_own_namespace(kept_per_flow);
  if (status == 77) GTEST_SKIP() << "no network namespace with the ip tool here";
  EXPECT_EQ(status, 0) << "1: no watch; 2: refused at first; 3-4: a look without a change read the system; "
                          "10-19/40-49: the generation stood still; 20-29: still let through after the gain; "
                          "30-39: another flow refused; 50-59: still refused after the loss; 60: two lists";
}

}  // namespace host_access_test
