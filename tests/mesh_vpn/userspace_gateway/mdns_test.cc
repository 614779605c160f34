// Which home-network sources the Home mDNS bridge takes datagrams from.
#include "mesh_vpn/userspace_gateway/mdns.h"

#include <gtest/gtest.h>

namespace mesh_vpn::userspace_gateway::mdns {
namespace mdns_test {

using common::ip_network::IpAddress;

IpAddress v6(std::string_view text, unsigned long scope) {
  auto a = common::ip_network::parse_address(text)->to_v6();
  a.scope_id(scope);
  return a;
}
IpAddress ip(std::string_view text) { return *common::ip_network::parse_address(text); }

TEST(HomeMdnsSources, PortFamilyScopeAndRangeRules) {
  std::vector<common::ip_network::IpNetwork> home{*common::ip_network::parse_network("192.168.1.0/24"),
                                                  *common::ip_network::parse_network("fd00:1::/64")};
  const HomeMdnsSources linked{.home_ranges = address_ranges::compile(home), .ipv6_link = 7};
  const HomeMdnsSources v4_only{.home_ranges = address_ranges::compile(home), .ipv6_link = std::nullopt};
  struct Case {
    const char* name;
    const HomeMdnsSources& sources;
    IpAddress address;
    std::uint16_t port;
    bool permitted;
  };
  const Case cases[] = {
      {"home IPv4 source", linked, ip("192.168.1.20"), 5353, true},
      {"another port", linked, ip("192.168.1.20"), 5354, false},
      {"the mDNS group itself", linked, ip("224.0.0.251"), 5353, false},
      {"any multicast source", linked, ip("239.255.255.250"), 5353, false},
      {"unspecified IPv4", linked, ip("0.0.0.0"), 5353, false},
      {"outside the home ranges", linked, ip("192.168.2.20"), 5353, false},
      {"link-local of the home link", linked, v6("fe80::1", 7), 5353, true},
      {"link-local without scope", linked, v6("fe80::1", 0), 5353, false},
      {"link-local of another link", linked, v6("fe80::1", 8), 5353, false},
      {"link-local without a home link", v4_only, v6("fe80::1", 7), 5353, false},
      {"IPv6 multicast", linked, ip("ff02::fb"), 5353, false},
      {"unspecified IPv6", linked, ip("::"), 5353, false},
      {"home IPv6 range, no scope", linked, ip("fd00:1::5"), 5353, true},
      {"home IPv6 range, the link's scope", linked, v6("fd00:1::5", 7), 5353, true},
      {"home IPv6 range, another scope", linked, v6("fd00:1::5", 9), 5353, false},
      {"home IPv6 range without a home link", v4_only, ip("fd00:1::5"), 5353, false},
      {"IPv6 outside the ranges", linked, ip("fd00:2::5"), 5353, false},
  };
  for (const auto& c : cases) EXPECT_EQ(source_permitted(c.sources, c.address, c.port), c.permitted) << c.name;
}

}  // namespace mdns_test
}  // namespace mesh_vpn::userspace_gateway::mdns
