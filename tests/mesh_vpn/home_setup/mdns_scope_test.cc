#include "mesh_vpn/home_setup/mdns_scope.h"

#include <gtest/gtest.h>

#include "support/fake_lister.h"

namespace mesh_vpn::home_setup::mdns_scope {
namespace mdns_scope_test {

using support::raw_address;

config::HomeInterfaceSelection eth0() {
  return {.form = config::HardwareInterface{.name = "eth0", .hardware_address = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}}};
}

TEST(HomeMdnsScopeFromInventory, FirstAddressesOfTheSelectedInterfaceAndItsIndex) {
  auto lister = support::home_lister();
  lister.adapters[0].addresses.push_back({raw_address("fd00::20"), 64});
  lister.adapters[0].addresses.push_back({raw_address("192.168.1.30"), 24});
  lister.adapters[0].index = 7;
  auto inventory = network_inventory(lister);
  ASSERT_TRUE(inventory);
  auto scope = scope_of(*inventory, lister.adapters, eth0());
  ASSERT_TRUE(scope) << scope.error();
  ASSERT_TRUE(scope->ipv4);
  EXPECT_EQ(*scope->ipv4, (std::array<std::uint8_t, 4>{192, 168, 1, 20}));
  ASSERT_TRUE(scope->ipv6);
  EXPECT_EQ(scope->ipv6->scope_id, 7u);
  EXPECT_EQ(scope->ipv6->address[0], 0xfd);

  // Another hardware address, or an interface that went down: absent.
  auto other = eth0();
  std::get<config::HardwareInterface>(other.form).hardware_address[5] = 0x56;
  EXPECT_EQ(scope_of(*inventory, lister.adapters, other).error(), "the selected interface is absent or no longer eligible");
  lister.adapters[0].up = false;
  auto down = network_inventory(lister);
  ASSERT_TRUE(down);
  EXPECT_EQ(scope_of(*down, lister.adapters, eth0()).error(), "the selected interface is absent or no longer eligible");
}

}  // namespace mdns_scope_test
}  // namespace mesh_vpn::home_setup::mdns_scope
