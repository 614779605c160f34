#include <gtest/gtest.h>

#include "common/ip_network.h"
#include "mesh_vpn/admission/home_admission/decide.h"

namespace mesh_vpn::admission::home_admission {
namespace tunnel_twin_test {

TEST(HomeTunnelTwin, OnlyDeviceAddressesOfTheTunnelNetworkHaveOne) {
  struct Case {
    const char* ipv4;
    const char* twin;  // none: no twin
  };
  // The bounds are covered from both sides: .0, .1 and .255 have no twin, while .2 and .254 do.
  const Case cases[] = {
      {"10.77.0.1", nullptr},  // the gateway
      {"10.77.0.0", nullptr},
      {"10.77.0.255", nullptr},
      {"10.77.1.5", nullptr},
      {"10.76.0.5", nullptr},
      {"11.77.0.5", nullptr},
      {"10.77.0.2", "fd77:a7c1:5e3b::2"},
      {"10.77.0.5", "fd77:a7c1:5e3b::5"},
      {"10.77.0.200", "fd77:a7c1:5e3b::c8"},
      {"10.77.0.254", "fd77:a7c1:5e3b::fe"},
  };
  for (const auto& c : cases) {
    const auto twin = home_tunnel_ipv6_twin(common::ip_network::parse_address(c.ipv4)->to_v4().to_bytes());
    if (!c.twin) {
      EXPECT_FALSE(twin) << c.ipv4;
    } else {
      // Fatal, because the next line dereferences the result.
      ASSERT_TRUE(twin) << c.ipv4;
      EXPECT_EQ(*twin, common::ip_network::parse_address(c.twin)->to_v6().to_bytes()) << c.ipv4;
    }
  }
}

}  // namespace tunnel_twin_test
}  // namespace mesh_vpn::admission::home_admission
