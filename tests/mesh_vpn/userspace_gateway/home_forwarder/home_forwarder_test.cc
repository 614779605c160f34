/*
 * Copies one configured policy and checks the copy twice: field by field, then through the range
 * table compiled from its networks. The networks go in unsorted so that the expected order proves
 * the sort, and the table must keep that order because the checks index into it.
 */
#include "mesh_vpn/userspace_gateway/home_forwarder/home_forwarder.h"

#include <gtest/gtest.h>

namespace home_forwarder_home_forwarder_test {
namespace home_forwarder = mesh_vpn::userspace_gateway::home_forwarder;
using common::ip_network::IpNetwork;

IpNetwork network(const char* address, std::uint8_t prefix) {
  return IpNetwork{boost::asio::ip::make_address(address), prefix};
}

TEST(HomeForwarderPolicy, CopiesWhatASessionNeedsWithSortedNetworksAndRanges) {
  mesh_vpn::config::HostHomePolicy policy;
  policy.display_name = "Home";
  policy.generation = 7;
  policy.allow_home_internet = true;
  policy.loopback_resolver_explicitly_accepted = true;
  policy.strict_resolver = {boost::asio::ip::make_address("192.168.1.1"), 53};
  policy.approved_networks = {network("fd00::", 64), network("192.168.1.0", 24), network("10.0.0.0", 8),
                              network("192.168.1.0", 25)};
  auto copy = home_forwarder::copy_home_policy(policy);
  EXPECT_EQ(copy.display_name, "Home");
  EXPECT_EQ(copy.generation, 7u);
  EXPECT_TRUE(copy.allow_home_internet);
  EXPECT_TRUE(copy.loopback_resolver_explicitly_accepted);
  EXPECT_EQ(copy.strict_resolver, policy.strict_resolver);
  EXPECT_EQ(copy.selected_interface, policy.selected_interface);
  EXPECT_EQ(copy.approved_networks, (std::vector<IpNetwork>{network("10.0.0.0", 8), network("192.168.1.0", 24),
                                                            network("192.168.1.0", 25), network("fd00::", 64)}));
  // The /25 lies inside the /24 yet keeps its own entry, so overlapping ranges are not merged.
  // IPv4 fills places 0 to 2 and IPv6 place 3.
  ASSERT_EQ(copy.approved_ranges.size(), 4u);
  EXPECT_FALSE(copy.approved_ranges[0].ipv6);
  EXPECT_TRUE(copy.approved_ranges[3].ipv6);
  EXPECT_TRUE(mesh_vpn::addresses::range_table_contains(copy.approved_ranges, boost::asio::ip::make_address("10.1.2.3")));
  EXPECT_TRUE(mesh_vpn::addresses::range_table_contains(copy.approved_ranges, boost::asio::ip::make_address("fd00::9")));
  EXPECT_FALSE(mesh_vpn::addresses::range_table_contains(copy.approved_ranges, boost::asio::ip::make_address("172.16.0.1")));
}

}  // namespace home_forwarder_home_forwarder_test
