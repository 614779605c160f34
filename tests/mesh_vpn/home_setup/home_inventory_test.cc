// The addresses and connected networks of one interface: the rules over a hand-made adapter, and
// once over the kernel's own addresses in a network namespace of the test's own.
#include "mesh_vpn/home_setup/home_inventory.h"


#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/ip_network.h"
#include "common/result.h"
#include "support/fake_lister.h"
#include "support/network_namespace.h"
#include "support/temp_dir.h"

namespace mesh_vpn::home_setup::home_inventory {
namespace mesh_vpn_home_inventory_test {

namespace net = platform::network_interfaces;
using support::raw_address;


net::Adapter adapter(std::vector<std::pair<std::string, std::uint8_t>> addresses) {
  net::Adapter a;
  a.name = "eth0";
  a.index = 2;
  for (const auto& [text, prefix] : addresses) a.addresses.push_back({raw_address(text), prefix});
  return a;
}

std::string listed(const common::Result<home_setup::InterfaceAddresses, home_setup::HomeSetupError>& r) {
  if (!r) return fmt::format("code {}", static_cast<int>(r.error().kind()));
  std::string out;
  for (const auto& a : r->addresses) out += a.to_string() + " ";
  out += "|";
  for (const auto& n : r->networks) out += " " + n.to_string();
  return out;
}

TEST(HomeInterfaceAddresses, UsableAddressesAndTheirNetworks) {
  struct Case {
    std::vector<std::pair<std::string, std::uint8_t>> addresses;
    std::string expected;
  };
  const Case cases[] = {
      {{{"192.168.1.20", 24}, {"169.254.3.4", 16}}, "192.168.1.20 | 192.168.1.0/24"},
      {{{"192.168.1.20", 24}, {"192.168.1.7", 32}}, "192.168.1.7 192.168.1.20 | 192.168.1.0/24"},
      // A host network inside nothing else stays.
      {{{"192.168.1.7", 32}, {"192.168.2.1", 24}}, "192.168.1.7 192.168.2.1 | 192.168.1.7/32 192.168.2.0/24"},
      {{{"0.0.0.0", 8}, {"127.0.0.1", 8}, {"255.255.255.255", 32}, {"224.0.0.1", 4}, {"::", 128}, {"::1", 128},
        {"ff02::1", 16}, {"fe80::1", 64}},
       "|"},
      // Networks that could never be approved: the tunnel space, wider than a home network.
      {{{"10.77.0.5", 24}, {"12.0.0.1", 7}, {"11.0.0.1", 8}}, "11.0.0.1 | 11.0.0.0/8"},
      {{{"fd00:1::20", 64}, {"fd00:1::20", 64}, {"fd00:1::7", 128}}, "fd00:1::7 fd00:1::20 | fd00:1::/64"},
  };
  for (const auto& c : cases) EXPECT_EQ(listed(interface_addresses(adapter(c.addresses))), c.expected);

  std::vector<std::pair<std::string, std::uint8_t>> many;
  for (int i = 1; i <= 33; ++i) many.push_back({fmt::format("192.168.{}.1", i), 24});
  EXPECT_EQ(listed(interface_addresses(adapter(many))), "code 2");
  many.pop_back();
  EXPECT_NE(listed(interface_addresses(adapter(many))), "code 2");
  // Each address gives at most one network, so 32 addresses never make 65 networks: the network
  // bound (code 3) cannot be reached through this rule.
}

// In a child with a network namespace of its own: a bridge (this kernel may lack the dummy
// module) with a home address and a link-local one, then a host address beside them. The status
// is the number of the check that failed (77: no namespace can be made here).
int addresses_in_namespace(const std::filesystem::path& dir) {
  if (std::system("ip link set lo up && ip link add hinva type bridge && ip link set hinva up && "
                  "ip address add 192.168.1.20/24 dev hinva && ip address add 169.254.3.4/16 dev hinva") != 0)
    return 1;
  net::SystemInterfaceLister lister(net::SystemPaths{dir / "sys", dir / "netif", dir / "resolv.conf"});
  auto read = [&]() -> std::string {
    auto interfaces = list_interfaces(lister);
    if (!interfaces) return "no interfaces";
    for (const auto& a : *interfaces) {
      if (a.name == "hinva") return listed(interface_addresses(a));
    }
    return "no bridge";
  };
  if (read() != "192.168.1.20 | 192.168.1.0/24") return 2;
  if (std::system("ip address add 192.168.1.7/32 dev hinva") != 0) return 3;
  if (read() != "192.168.1.7 192.168.1.20 | 192.168.1.0/24") return 4;
  return 0;
}

TEST(HomeInterfaceAddresses, TheKernelsAddressesInANamespaceOfItsOwn) {
  support::TempDir dir;
  int status = support::status_in_own_namespace([&] { return addresses_in_namespace(dir.path()); });
  if (status == 77) GTEST_SKIP() << "no network namespace can be made here";
  EXPECT_EQ(status, 0) << "the check that failed";
}

}  // namespace mesh_vpn_home_inventory_test
}  // namespace mesh_vpn::home_setup::home_inventory
