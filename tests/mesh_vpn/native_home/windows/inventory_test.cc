// The Home environment inventory: the interface list, the local networks and the DNS servers,
// their bounds over the fake lister, and once over the kernel in a network namespace of its own.
#include "mesh_vpn/native_home/windows/inventory.h"

#include <net/if.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mesh_vpn/home_setup/home_inventory.h"
#include "mesh_vpn/home_setup/inventory.h"
#include "support/fake_lister.h"
#include "support/network_namespace.h"
#include "support/temp_dir.h"

namespace mesh_vpn::native_home::windows {

using common::ip_network::IpAddress;
using common::ip_network::IpNetwork;

namespace windows_inventory_test {

namespace net = platform::network_interfaces;
using support::raw_address;

IpNetwork network(std::string_view text) { return *common::ip_network::parse_network(text); }
IpAddress ip(std::string_view text) { return *common::ip_network::parse_address(text); }

net::Adapter adapter(std::string name, unsigned index, std::vector<std::pair<std::string, std::uint8_t>> addresses,
                     std::vector<std::string> dns = {}) {
  net::Adapter a;
  a.name = std::move(name);
  a.index = index;
  for (const auto& [text, prefix] : addresses) a.addresses.push_back({raw_address(text), prefix});
  for (const auto& d : dns) a.dns_servers.push_back(raw_address(d));
  return a;
}

net::Route route(std::optional<std::string> destination, std::uint8_t prefix, unsigned index) {
  net::Route r;
  if (destination) r.destination = raw_address(*destination);
  r.prefix = prefix;
  r.interface_index = index;
  return r;
}

// Loopback (1), Ethernet (2), wireless (3) and the Home tunnel (9), which the session excludes.
support::FakeLister machine() {
  support::FakeLister lister;
  auto lo = adapter("lo", 1, {{"127.0.0.1", 8}, {"::1", 128}}, {"192.168.1.1"});
  lo.loopback = true;
  lister.adapters = {
      lo,
      adapter("eth0", 2, {{"192.168.1.20", 24}, {"fd00:1::20", 64}, {"fe80::1", 64}}, {"192.168.1.1", "fd00:1::1"}),
      adapter("wlan0", 3, {{"192.168.1.30", 24}}, {"192.168.1.1"}),  // the same network twice
      adapter("tun9", 9, {{"10.77.0.1", 16}}, {"10.77.0.53"}),
  };
  lister.routes = {
      route(std::nullopt, 0, 2),          // the default route
      route("192.168.1.0", 24, 2),
      route("198.51.100.77", 24, 2),      // host bits set
      route("192.168.1.20", 32, 2),       // the local host route
      route("10.77.0.0", 16, 9),          // through the excluded tunnel
      route("10.99.0.0", 16, 9),
      route("127.0.0.0", 8, 1),
      route("127.0.0.1", 32, 1),
      route("::1", 128, 1),
      route("ff00::", 8, 3),
  };
  return lister;
}

TEST(HomeEnvironmentInventory, NetworksAndServersOfTheMachineButLoopbackAndTheExcludedInterface) {
  auto lister = machine();
  auto inventory = environment_inventory(lister, 9u);
  ASSERT_TRUE(inventory) << inventory.error().text();
  EXPECT_EQ(inventory->networks,
            (std::vector<IpNetwork>{network("192.168.1.0/24"), network("192.168.1.20/32"), network("198.51.100.0/24"),
                                    network("fd00:1::/64"), network("fe80::/64"), network("ff00::/8")}));
  EXPECT_EQ(inventory->dns_servers, (std::vector<IpAddress>{ip("192.168.1.1"), ip("fd00:1::1")}));

  auto everything = environment_inventory(lister, std::nullopt);
  ASSERT_TRUE(everything) << everything.error().text();
  EXPECT_TRUE(std::ranges::count(everything->networks, network("10.77.0.0/16")));
  EXPECT_TRUE(std::ranges::count(everything->networks, network("10.99.0.0/16")));
  EXPECT_TRUE(std::ranges::count(everything->dns_servers, ip("10.77.0.53")));
}

// 20 IPv4 and 13 IPv6 addresses: one more than an interface may hold.
void many_addresses(net::Adapter& a) {
  a.addresses.clear();
  for (int i = 0; i < 20; ++i) a.addresses.push_back({raw_address(fmt::format("192.168.1.{}", i + 1)), 24});
  for (int i = 0; i < 13; ++i) a.addresses.push_back({raw_address(fmt::format("fd00:1::{}", i + 1)), 64});
}

TEST(HomeEnvironmentInventory, BoundsAndFailures) {
  const std::string interfaces = "configuration error: Home interface inventory is unavailable or exceeds its limit";
  const std::string addresses = "configuration error: Home interface address inventory exceeds its limit";
  struct Case {
    const char* name;
    void (*change)(support::FakeLister&);
    std::optional<std::string> error;  // the display text; nothing: the inventory is taken
    VpnError::Kind kind = VpnError::Kind::Config;
  };
  const Case cases[] = {
      {"no interface", [](support::FakeLister& l) { l.adapters.clear(); }, interfaces},
      {"a failed listing", [](support::FakeLister& l) { l.adapter_failure = common::Error("netlink refused"); },
       interfaces},
      {"16 interfaces",
       [](support::FakeLister& l) {
         while (l.adapters.size() < 16) l.adapters.push_back(adapter(fmt::format("veth{}", l.adapters.size()), 100, {}));
       },
       std::nullopt},
      {"17 interfaces",
       [](support::FakeLister& l) {
         while (l.adapters.size() < 17) l.adapters.push_back(adapter(fmt::format("veth{}", l.adapters.size()), 100, {}));
       },
       interfaces},
      {"33 addresses on eth0", [](support::FakeLister& l) { many_addresses(l.adapters[1]); }, addresses},
      {"33 addresses on the excluded tunnel", [](support::FakeLister& l) { many_addresses(l.adapters[3]); },
       std::nullopt},
      {"33 addresses on loopback", [](support::FakeLister& l) { many_addresses(l.adapters[0]); }, std::nullopt},
      {"4,096 routes",
       [](support::FakeLister& l) { l.routes.resize(4096, route("192.168.1.0", 24, 2)); }, std::nullopt},
      {"4,097 routes", [](support::FakeLister& l) { l.routes.resize(4097, route("192.168.1.0", 24, 2)); },
       "route error: Home route inventory exceeds its limit", VpnError::Kind::Route},
      {"an unreadable routing table",
       [](support::FakeLister& l) {
         l.route_failure = common::Error("cannot list the routes over rtnetlink").caused_by(common::Error("Permission denied"));
       },
       "route error: cannot list the routes over rtnetlink: Permission denied", VpnError::Kind::Route},
      {"an IPv4 prefix of 33", [](support::FakeLister& l) { l.routes.push_back(route("192.168.1.0", 33, 2)); },
       "route error: invalid IP prefix length", VpnError::Kind::Route},
      {"an IPv6 prefix of 129", [](support::FakeLister& l) { l.routes.push_back(route("fd00::", 129, 2)); },
       "route error: invalid IP prefix length", VpnError::Kind::Route},
      {"an IPv4 prefix of 33 on the excluded tunnel",
       [](support::FakeLister& l) { l.routes.push_back(route("10.77.0.0", 33, 9)); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lister = machine();
    c.change(lister);
    auto inventory = environment_inventory(lister, 9u);
    if (!c.error) {
      EXPECT_TRUE(inventory) << inventory.error().text();
      continue;
    }
    ASSERT_FALSE(inventory);
    EXPECT_EQ(inventory.error().text(), *c.error);
    EXPECT_EQ(inventory.error().kind(), c.kind);
  }
}

// In a child with a network namespace of its own: two bridges (this kernel may lack the dummy
// module), the second one excluded. The status is the number of the check that failed (77: no
// namespace can be made here).
int inventory_in_namespace(const std::filesystem::path& dir) {
  if (std::system("ip link set lo up && ip link add hinv0 type bridge && ip link set hinv0 up && "
                  "ip address add 192.0.2.7/24 dev hinv0 && ip address add 2001:db8:7::7/64 dev hinv0 nodad && "
                  "ip route add 198.51.100.0/24 dev hinv0 && ip -6 route add 2001:db8:9::/48 dev hinv0 && "
                  "ip link add hinv1 type bridge && ip link set hinv1 up && "
                  "ip address add 203.0.113.1/24 dev hinv1 && ip route add 10.99.0.0/16 dev hinv1") != 0) {
    return 1;
  }
  unsigned excluded = ::if_nametoindex("hinv1");
  if (excluded == 0) return 2;
  support::write_file(dir / "resolv.conf", "nameserver 192.0.2.53\n");
  net::SystemInterfaceLister lister(net::SystemPaths{dir / "sys", dir / "netif", dir / "resolv.conf"});
  auto inventory = environment_inventory(lister, excluded);
  if (!inventory) return 3;
  auto has = [&](std::string_view text) { return std::ranges::count(inventory->networks, network(text)) == 1; };
  if (!has("192.0.2.0/24") || !has("198.51.100.0/24") || !has("2001:db8:7::/64") || !has("2001:db8:9::/48")) return 4;
  if (has("203.0.113.0/24") || has("10.99.0.0/16")) return 5;  // the excluded bridge's
  for (const auto& n : inventory->networks) {
    if (n.is_ipv4() ? n.address.to_v4().to_bytes()[0] == 127 : n == network("::1/128")) return 6;
  }
  if (!std::ranges::is_sorted(inventory->networks, home_setup::network_less)) return 7;
  if (inventory->dns_servers != std::vector<IpAddress>{ip("192.0.2.53")}) return 8;
  return 0;
}

TEST(HomeEnvironmentInventory, TheKernelsInterfacesAndRoutesInANamespaceOfItsOwn) {
  support::TempDir dir;
  int status = support::status_in_own_namespace([&] { return inventory_in_namespace(dir.path()); });
  if (status == 77) GTEST_SKIP() << "no network namespace can be made here";
  EXPECT_EQ(status, 0) << "the check that failed";
}

}  // namespace windows_inventory_test
}  // namespace mesh_vpn::native_home::windows
