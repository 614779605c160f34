#include "platform/network_interfaces.h"

#include <net/if.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "support/network_namespace.h"
#include "support/temp_dir.h"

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

// The lister's view of one link named `name`: 1 when physical, 0 when not, 2 when not listed, 3
// when listing failed.
int physical_status(SystemPaths paths, const std::string& name) {
  SystemInterfaceLister lister(std::move(paths));
  auto adapters = lister.list_adapters();
  if (!adapters) return 3;
  for (const auto& a : *adapters) {
    if (a.name == name) return a.physical ? 1 : 0;
  }
  return 2;
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path) << text << "\n";
}

// A sysfs entry is believed only when it describes the very link (interface index and hardware
// address): sysfs shows the namespace that mounted it, and in another namespace a link of the
// same name as one of its physical interfaces is some other link (here a veth).
TEST(SystemInterfaceLister, JudgesALinkPhysicalOnlyFromTheSysfsEntryOfThatVeryLink) {
  // An outer interface with a device behind it, as the inherited sysfs shows it.
  std::string outer;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net", ec)) {
    if (std::filesystem::exists(entry.path() / "device", ec)) outer = entry.path().filename().string();
  }
  support::TempDir dir;
  const auto fake = dir.path() / "net";
  int status = support::status_in_own_namespace([&]() -> int {
    const std::string link = outer.empty() ? "ovphys0" : outer;
    if (std::system(fmt::format("ip link add {} type veth peer name ovpeer0 2>/dev/null", link).c_str()) != 0) return 77;
    // The veth under its outer twin's name: the inherited sysfs says "device", the link has none.
    if (!outer.empty() && physical_status({}, link) != 0) return 10;
    unsigned index = if_nametoindex(link.c_str());
    std::string mac;
    {
      SystemInterfaceLister lister;
      auto adapters = lister.list_adapters();
      if (!adapters) return 11;
      for (const auto& a : *adapters) {
        if (a.name != link) continue;
        for (std::size_t i = 0; i < a.hardware_address.size(); ++i) mac += fmt::format("{}{:02x}", i ? ":" : "", a.hardware_address[i]);
      }
    }
    if (index == 0 || mac.empty()) return 12;
    struct Case {
      std::string index, address;
      bool device;
      int expected;
    };
    const Case cases[] = {
        {std::to_string(index), mac, true, 1},           // the link's own entry with a device
        {std::to_string(index), mac, false, 0},          // its own entry, nothing behind it
        {std::to_string(index + 40), mac, true, 0},      // another link's index
        {std::to_string(index), "02:00:00:00:00:01", true, 0},  // another link's address
    };
    int row = 0;
    for (const auto& c : cases) {
      std::filesystem::remove_all(fake);
      std::filesystem::create_directories(fake / link);
      write_text(fake / link / "ifindex", c.index);
      write_text(fake / link / "address", c.address);
      if (c.device) std::filesystem::create_directory(fake / link / "device");
      SystemPaths paths;
      paths.sys_class_net = fake;
      if (physical_status(paths, link) != c.expected) return 20 + row;
      ++row;
    }
    return 0;
  });
  if (status == 77) GTEST_SKIP() << "no network namespace with a veth can be made here";
  EXPECT_EQ(status, 0) << "10: the inherited sysfs was believed; 20+: case row " << status - 20 << " failed";
}

}  // namespace platform_network_interfaces_test
}  // namespace platform::network_interfaces
