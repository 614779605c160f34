// The host address list's waiter beside the flows that look at it: lookers on four threads keep
// asking while an address comes and goes, and every answer settles on the last change.
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "mesh_vpn/userspace_gateway/home_forwarder/tcp.h"
#include "mesh_vpn/userspace_gateway/host_addresses.h"

namespace host_addresses_race_test {

namespace asio = boost::asio;
namespace addresses = mesh_vpn::userspace_gateway::host_addresses;
using mesh_vpn::userspace_gateway::home_forwarder::tcp::HostAccess;

// Runs on a thread of its own namespace (no fork: the race runs under ThreadSanitizer too), and
// so do the lookers it starts and the commands it runs. 0 passed, 77 skipped, else the step.
int race() {
  if (::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) return 77;
  auto list = addresses::HostAddresses::of_this_namespace();
  if (!list) return 1;
  const auto address = asio::ip::make_address("10.200.0.9");
  std::atomic<bool> stop{false};
  std::vector<std::thread> lookers;
  for (int i = 0; i < 4; ++i) {
    lookers.emplace_back([&] {
      HostAccess access(list, address, 53);
      while (!stop.load()) {
        (void)access.refused();
        (void)list->holds(address);
      }
    });
  }
  int failed = 0;
  auto changed = [&](std::uint64_t seen) {
    for (int i = 0; i < 2000 && list->generation() == seen; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return list->generation() != seen;
  };
  for (int round = 0; round < 10 && failed == 0; ++round) {
    auto seen = list->generation();
    if (std::system("ip -4 addr add 10.200.0.9/32 dev lo") != 0) failed = 77;
    else if (!changed(seen) || !list->holds(address)) failed = 10 + round;
    seen = list->generation();
    if (failed == 0 && std::system("ip -4 addr del 10.200.0.9/32 dev lo") != 0) failed = 77;
    else if (failed == 0 && (!changed(seen) || list->holds(address))) failed = 30 + round;
  }
  stop = true;
  for (auto& looker : lookers) looker.join();
  if (failed == 0 && HostAccess(list, address, 53).refused()) failed = 50;
  return failed;
}

TEST(HostAddressesRace, LookersBesideTheWaiterWhileAnAddressComesAndGoes) {
  int status = -1;
  std::thread([&] { status = race(); }).join();
  if (status == 77) GTEST_SKIP() << "no network namespace with the ip tool here";
  EXPECT_EQ(status, 0) << "10-29: the gain not seen; 30-49: the loss not seen; 50: a new flow refused at the end";
}

}  // namespace host_addresses_race_test
