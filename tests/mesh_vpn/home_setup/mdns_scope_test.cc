/*
 * Checks the mDNS scope lookup with hand-edited adapters in place of the machine's own. Each test
 * edits a fake lister, takes an inventory from it, then passes that inventory and a list of
 * adapters to `scope_of` or `discover`. The inventory is the earlier reading and the adapters are
 * the present one, so what changes between the two decides the outcome. After an address edit a
 * new inventory is needed before a lookup can succeed.
 */
#include "mesh_vpn/home_setup/mdns_scope.h"

#include <gtest/gtest.h>

#include "support/fake_lister.h"

namespace mesh_vpn::home_setup::mdns_scope {
namespace mdns_scope_test {

using support::raw_address;

config::HomeInterfaceSelection eth0() {
  return {.form = config::HardwareInterface{.name = "eth0", .hardware_address = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}}};
}

TEST(HomeMdnsScopeFromInventory, LowestIpv4AndTheLinkScopeIpv6WithTheInterfaceIndex) {
  auto lister = support::home_lister();
  // A reference into the lister's own vector, so edits reach both the next inventory and
  // `lister.adapters`. Adding an adapter could move the elements and leave it dangling.
  auto& eth = lister.adapters[0];
  eth.index = 7;
  eth.addresses.push_back({raw_address("fd00::20"), 64});  // global: no scope id
  eth.addresses.push_back({raw_address("fe80::1:20"), 64});
  // Appended last yet expected as the result: the choice goes by value, not by place in the list.
  eth.addresses.push_back({raw_address("192.168.1.10"), 24});
  auto inventory = network_inventory(lister);
  ASSERT_TRUE(inventory);
  auto scope = scope_of(*inventory, lister.adapters, eth0());
  ASSERT_TRUE(scope) << scope.error();
  ASSERT_TRUE(scope->ipv4);
  EXPECT_EQ(*scope->ipv4, (std::array<std::uint8_t, 4>{192, 168, 1, 10}));
  ASSERT_TRUE(scope->ipv6);
  EXPECT_EQ(scope->ipv6->scope_id, 7u);
  EXPECT_EQ(scope->ipv6->address, raw_address("fe80::1:20").bytes);

  // Only global IPv6 and no IPv4: both parts absent, the lookup still succeeds.
  eth.addresses = {{raw_address("fd00::20"), 64}};
  auto bare = network_inventory(lister);
  ASSERT_TRUE(bare);
  auto none = scope_of(*bare, lister.adapters, eth0());
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->ipv4);
  EXPECT_FALSE(none->ipv6);

  // Another hardware address, or an interface that went down: absent.
  auto other = eth0();
  std::get<config::HardwareInterface>(other.form).hardware_address[5] = 0x56;
  EXPECT_EQ(scope_of(*inventory, lister.adapters, other).error(), "the selected interface is absent or no longer eligible");
  eth.up = false;
  auto down = network_inventory(lister);
  ASSERT_TRUE(down);
  EXPECT_EQ(scope_of(*down, lister.adapters, eth0()).error(), "the selected interface is absent or no longer eligible");
}

// One eligible interface that changed since the inventory fails the whole discovery, also when
// it is not the home interface.
TEST(HomeMdnsScopeFromInventory, AnyChangedEligibleInterfaceFailsTheDiscovery) {
  auto lister = support::home_lister();
  // A copy, so the `push_back` below cannot disturb it and the home adapter keeps its own values.
  auto wlan = lister.adapters[0];
  wlan.name = "wlan0";
  wlan.index = 3;
  wlan.wireless = true;
  wlan.hardware_address[5] = 0x66;
  wlan.addresses = {{raw_address("10.20.0.5"), 24}};
  lister.adapters.push_back(wlan);
  auto inventory = network_inventory(lister);
  ASSERT_TRUE(inventory);
  // The unchanged pair must pass first, or the failures below would prove nothing about the
  // change.
  ASSERT_TRUE(discover(inventory->interfaces, lister.adapters));

  struct Case {
    const char* name;
    void (*change)(platform::network_interfaces::Adapter&);
    HomeSetupError::Kind kind;
  };
  const Case cases[] = {
      {"a new DHCP address", [](auto& a) { a.addresses = {{raw_address("10.20.0.6"), 24}}; }, HomeSetupError::Kind::NetworksChanged},
      {"a second network", [](auto& a) { a.addresses.push_back({raw_address("10.30.0.6"), 24}); }, HomeSetupError::Kind::NetworksChanged},
      {"down", [](auto& a) { a.up = false; }, HomeSetupError::Kind::NetworksChanged},
      {"another adapter", [](auto& a) { a.hardware_address[0] = 0x06; }, HomeSetupError::Kind::IdentityChanged},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one change from leaking into the next. Index 1 is wlan0,
    // while the home interface at index 0 stays untouched.
    auto now = lister.adapters;
    c.change(now[1]);
    auto table = discover(inventory->interfaces, now);
    ASSERT_FALSE(table) << c.name;
    EXPECT_EQ(table.error().kind(), c.kind) << c.name;
  }
  // An adapter the inventory does not know is no change.
  auto now = lister.adapters;
  // The copy keeps wlan0's index and hardware address, so the new name and the cleared `physical`
  // flag are all that set it apart.
  now.push_back(wlan);
  now.back().name = "veth9";
  now.back().physical = false;
  EXPECT_TRUE(discover(inventory->interfaces, now));
}

}  // namespace mdns_scope_test
}  // namespace mesh_vpn::home_setup::mdns_scope
