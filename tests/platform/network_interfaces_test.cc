#include "platform/network_interfaces.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace platform::network_interfaces {
namespace platform_network_interfaces_test {

AddressBytes v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  AddressBytes x;
  x.bytes[0] = a, x.bytes[1] = b, x.bytes[2] = c, x.bytes[3] = d;
  return x;
}

TEST(ResolverFiles, NameserversOfTheResolverConfiguration) {
  auto servers = parse_resolv_conf(
      "# comment\nsearch example\nnameserver 192.168.1.1\nnameserver\tfe80::1%eth0\nnameserver bogus\n"
      "options edns0\nnameserver 127.0.0.53");
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[0], v4(192, 168, 1, 1));
  EXPECT_TRUE(servers[1].v6);
  EXPECT_EQ(servers[1].bytes[0], 0xfe);
  EXPECT_EQ(servers[2], v4(127, 0, 0, 53));
}

TEST(ResolverFiles, ServersOfAResolvedLinkFile) {
  auto servers = parse_resolved_link(
      "# This is private data. Do not parse.\nLLMNR=yes\nSERVERS=10.0.0.1 10.0.0.2:5353 [fd00::1]:53 "
      "1.1.1.1#one.one.one.one fe80::2%3\nDOMAINS=home\n");
  ASSERT_EQ(servers.size(), 5u);
  EXPECT_EQ(servers[0], v4(10, 0, 0, 1));
  EXPECT_EQ(servers[1], v4(10, 0, 0, 2));
  EXPECT_TRUE(servers[2].v6);
  EXPECT_EQ(servers[3], v4(1, 1, 1, 1));
  EXPECT_TRUE(servers[4].v6);
}

TEST(SystemInterfaceLister, ListsTheLoopbackLinkAsNotPhysical) {
  SystemInterfaceLister lister;
  auto adapters = lister.list_adapters();
  ASSERT_TRUE(adapters) << adapters.error().full_text();
  auto lo = std::find_if(adapters->begin(), adapters->end(), [](const Adapter& a) { return a.name == "lo"; });
  ASSERT_NE(lo, adapters->end());
  EXPECT_FALSE(lo->physical);
  EXPECT_TRUE(std::any_of(lo->addresses.begin(), lo->addresses.end(), [](const InterfaceAddress& a) {
    return a.address == v4(127, 0, 0, 1) && a.prefix == 8;
  }));
}

}  // namespace platform_network_interfaces_test
}  // namespace platform::network_interfaces
