/*
 * Runs the choice of a home connection on made-up interfaces and resolvers, from the raw adapters
 * up to the stored policy. Short helpers turn address texts into records. One group of tests hands
 * such records straight to detection, while another puts adapters into a fake lister and lets the
 * inventory be built from them first. The later tests take a policy that detection returned and
 * hold it against a changed network, to see whether it still stands and whether its generation
 * grows. Expected failures are mostly compared by their full text, so a change of wording in the
 * messages breaks these tests.
 */
#include "mesh_vpn/home_setup/detection.h"

#include <limits>

#include <gtest/gtest.h>

#include "common/result.h"
#include "mesh_vpn/config/toml_fields.h"
#include "mesh_vpn/home_setup/inventory.h"
#include "support/fake_lister.h"

namespace mesh_vpn::home_setup {

using common::ip_network::IpAddress;
using common::ip_network::IpNetwork;

namespace home_setup_detection_test {

using config::SocketAddress;
namespace net = platform::network_interfaces;

// The text must be a valid address, because the parse result is dereferenced straight away; the
// same holds for the network helper below.
IpAddress ip(std::string_view text) { return *common::ip_network::parse_address(text); }
IpNetwork network(std::string_view text) { return *common::ip_network::parse_network(text); }

using support::FakeLister;

// The system name and the hardware address form the identity kept in the selection, while the
// display name is a separate label. Two interfaces in one test get different mac_tail values so
// that their identities differ. Eligibility is set by hand here, not worked out from the networks.
HomeInterfaceRecord interface(std::string system_name, std::string display_name, std::vector<std::string> networks,
                              std::uint8_t mac_tail = 1, bool eligible = true) {
  HomeInterfaceRecord r;
  r.display_name = std::move(display_name);
  config::HomeInterfaceSelection::Hardware hw;
  hw.name = std::move(system_name);
  hw.hardware_address = {0x02, 0x11, 0x22, 0x33, 0x44, mac_tail};
  r.selection.form = hw;
  for (const auto& n : networks) r.connected_networks.push_back(network(n));
  r.eligible = eligible;
  return r;
}

HomeResolverRecord resolver(std::string interface_name, std::string_view address, bool skip = false) {
  return {std::move(interface_name), SocketAddress{ip(address), 53}, skip};
}

// GoogleTest builds a new fixture for each test, so interfaces, resolvers and the default
// interface name set in one test do not reach the next.
struct Detection : ::testing::Test {
  FakeLister lister;
  HomeNetworkInventory inventory;
  common::Result<config::HostHomePolicy, VpnError> detect(std::vector<IpAddress> overrides = {},
                                                         std::optional<std::string> requested = std::nullopt) {
    return detect_home_connection("Ostrevane Home", requested, overrides, false, inventory, lister);
  }
  // Gives the detail text of an expected failure. If detection succeeds instead, the expectation
  // fails and an empty string comes back, so the error is not read from a result that holds a
  // value and the test goes on.
  std::string failure(std::vector<IpAddress> overrides = {}, std::optional<std::string> requested = std::nullopt) {
    auto r = detect(std::move(overrides), std::move(requested));
    EXPECT_FALSE(r.has_value());
    return r ? std::string() : r.error().detail();
  }
};

// With a single eligible interface nothing has to be settled: its networks are approved in their
// inventory order, its own resolver is taken, and a new policy starts at generation 1.
TEST_F(Detection, OneEthernetInterfaceWithItsOwnResolver) {
  inventory.interfaces = {interface("eth0", "Ethernet", {"192.168.1.0/24", "fd00:1::/64"})};
  inventory.resolvers = {resolver("eth0", "192.168.1.1")};
  auto policy = detect();
  ASSERT_TRUE(policy) << policy.error().text();
  EXPECT_EQ(policy->display_name, "Ostrevane Home");
  EXPECT_EQ(policy->generation, 1u);
  EXPECT_EQ(policy->selected_interface.name(), "eth0");
  EXPECT_EQ(policy->approved_networks, inventory.interfaces[0].connected_networks);
  EXPECT_EQ(policy->strict_resolver.to_string(), "192.168.1.1:53");
  EXPECT_FALSE(policy->loopback_resolver_explicitly_accepted);
  EXPECT_FALSE(policy->allow_home_internet);
}

TEST_F(Detection, OverridesGiveTheResolverAndTheLoopbackConsent) {
  // No resolvers are put in the inventory, so the resolver in both policies can come only from the
  // overrides.
  inventory.interfaces = {interface("eth0", "Ethernet", {"192.168.1.0/24"})};
  // The first override becomes the resolver although the second lies inside the interface's
  // network. Naming a loopback address this way also counts as the consent to use it; the router
  // address below leaves that flag unset.
  auto loopback = detect({ip("127.0.0.1"), ip("192.168.1.1")});
  ASSERT_TRUE(loopback);
  EXPECT_EQ(loopback->strict_resolver.to_string(), "127.0.0.1:53");
  EXPECT_TRUE(loopback->loopback_resolver_explicitly_accepted);
  auto router = detect({ip("192.168.1.1")});
  ASSERT_TRUE(router);
  EXPECT_EQ(router->strict_resolver.to_string(), "192.168.1.1:53");
  EXPECT_FALSE(router->loopback_resolver_explicitly_accepted);
}

TEST_F(Detection, SeveralInterfacesAreSettledByTheOverrideThenTheDefaultInterface) {
  inventory.interfaces = {interface("eth0", "Ethernet", {"192.168.1.0/24"}, 1),
                          interface("wlan0", "Wi-Fi", {"10.0.0.0/24"}, 2)};
  auto wifi = detect({ip("10.0.0.1")});
  ASSERT_TRUE(wifi);
  EXPECT_EQ(wifi->selected_interface.name(), "wlan0");
  EXPECT_EQ(failure({ip("172.16.0.1")}),
            "The home connection could not be detected automatically (Ethernet, Wi-Fi). Open Home network in the "
            "host administration page to choose a connection");

  // Both own a resolver: the default interface decides, and one outside the list does not.
  inventory.resolvers = {resolver("eth0", "192.168.1.1"), resolver("wlan0", "10.0.0.1")};
  lister.default_name = "wlan0";
  ASSERT_TRUE(detect());
  EXPECT_EQ(detect()->selected_interface.name(), "wlan0");
  EXPECT_EQ(detect()->strict_resolver.to_string(), "10.0.0.1:53");
  lister.default_name = "docker0";
  EXPECT_NE(failure().find("could not be detected automatically (Ethernet, Wi-Fi)"), std::string::npos);

  // Only one owns a resolver: it is taken without asking for the default interface.
  inventory.resolvers = {resolver("wlan0", "10.0.0.1")};
  // The default name is still docker0 from the step above, which is not in the list, so a choice
  // that depended on it would fail here.
  ASSERT_TRUE(detect());
  EXPECT_EQ(detect()->selected_interface.name(), "wlan0");
}

TEST_F(Detection, RequestedNames) {
  // The text eth0 is both the system name of the first interface and the display name of the
  // second, and two eligible interfaces share the display name Home.
  inventory.interfaces = {interface("eth0", "Home", {"192.168.1.0/24"}, 1),
                          interface("eth1", "eth0", {"192.168.2.0/24"}, 2),
                          interface("eth2", "Home", {"192.168.3.0/24"}, 3),
                          interface("eth3", "Spare", {"192.168.4.0/24"}, 4, false)};
  std::vector<IpAddress> dns = {ip("192.168.1.1")};
  // A system name match goes before a display name match, so this request is not ambiguous and
  // ends at the first interface.
  auto by_system_name = detect(dns, "eth0");
  ASSERT_TRUE(by_system_name);
  EXPECT_EQ(by_system_name->selected_interface.name(), "eth0");
  EXPECT_EQ(failure(dns, "Home"), "Several eligible home connections are named Home; choose one by its system name");
  // An ineligible interface is refused by name whether it was requested by its display name, as
  // here, or by its system name, as on the next line.
  EXPECT_EQ(failure(dns, "Spare"), "Network interface Spare is not an eligible home connection");
  EXPECT_EQ(failure(dns, "eth3"), "Network interface eth3 is not an eligible home connection");
}

TEST_F(Detection, FailuresWithoutAnInterfaceOrAResolver) {
  EXPECT_EQ(failure(), "No active physical home connection is available");
  // An interface that is present but ineligible gives the same answer as an empty inventory.
  inventory.interfaces = {interface("eth0", "Ethernet", {"192.168.1.0/24"}, 1, false)};
  EXPECT_EQ(failure(), "No active physical home connection is available");

  inventory.interfaces = {interface("eth0", "Ethernet", {"192.168.1.0/24"})};
  // The interface's one resolver is marked skip, so it counts as having none, and the failure asks
  // for an explicit DNS server.
  inventory.resolvers = {resolver("eth0", "127.0.0.53", true)};
  EXPECT_EQ(failure(),
            "No DNS resolver belongs to the home connection Ethernet; run the installation again with --dns-server "
            "set to the DNS server of your home network (usually your router)");
}

TEST(ResolverOfInterface, PrefersItsOwnResolverInsideItsNetworks) {
  auto eth = interface("eth0", "Ethernet", {"192.168.1.0/24"});
  std::vector<HomeResolverRecord> resolvers = {resolver("wlan0", "192.168.1.2"), resolver("eth0", "9.9.9.9"),
                                               resolver("eth0", "192.168.1.1", true), resolver("eth0", "192.168.1.3")};
  EXPECT_EQ(resolver_of_interface(resolvers, eth)->to_string(), "192.168.1.3:53");
  resolvers.pop_back();
  EXPECT_EQ(resolver_of_interface(resolvers, eth)->to_string(), "9.9.9.9:53");
  resolvers.erase(resolvers.begin() + 1);
  EXPECT_EQ(resolver_of_interface(resolvers, eth)->to_string(), "192.168.1.2:53");
}

TEST(NetworksOverlap, SameFamilyRangesOnly) {
  auto overlap = [](std::vector<std::string_view> texts) {
    std::vector<IpNetwork> ns;
    for (auto t : texts) ns.push_back(network(t));
    return networks_overlap(ns);
  };
  // The /24 spans .0 to .255 and the /25 spans .128 to .255, so they share the upper half. The
  // next pair, .0 to .127 and .128 to .255, are neighbours with no address in common.
  EXPECT_TRUE(overlap({"192.168.1.0/24", "192.168.1.128/25"}));
  EXPECT_FALSE(overlap({"192.168.1.0/25", "192.168.1.128/25"}));
  // Ranges of different address families are not compared with each other, while ::/0 below covers
  // every IPv6 network.
  EXPECT_FALSE(overlap({"10.0.0.0/8", "fd00::/8"}));
  EXPECT_TRUE(overlap({"fd00:1::/64", "::/0"}));
  // The same network listed twice counts as an overlap, so a caller has to remove duplicates
  // first. Fewer than two networks cannot overlap.
  EXPECT_TRUE(overlap({"10.1.0.0/16", "10.1.0.0/16"}));
  EXPECT_FALSE(overlap({"10.1.0.0/16"}));
  EXPECT_FALSE(overlap({}));
}

TEST(UpstreamResolvers, DistinctAndAscending) {
  std::vector<HomeResolverRecord> resolvers = {resolver("eth0", "192.168.1.1"), resolver("eth0", "fd00::1"),
                                               resolver("eth0", "127.0.0.1", true), resolver("eth1", "10.0.0.1")};
  auto list = upstream_resolvers(ip("192.168.1.1"), resolvers);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], ip("10.0.0.1"));
  EXPECT_EQ(list[1], ip("192.168.1.1"));
  EXPECT_EQ(list[2], ip("fd00::1"));
  EXPECT_TRUE(upstream_resolvers(std::nullopt, {}).empty());
}

// Builds a physical adapter as a lister would report it, with addresses in raw bytes. The lowest
// bit of the first hardware address byte marks a group address, so 0x02 is an individual address
// and 0x01 is not.
net::Adapter adapter(std::string name, std::vector<std::pair<std::string_view, std::uint8_t>> addresses,
                     std::uint8_t first_mac_byte = 0x02, bool up = true) {
  net::Adapter a;
  a.name = std::move(name);
  a.physical = true;
  a.up = up;
  a.hardware_address = {first_mac_byte, 0, 0, 0, 0, 7};
  for (auto [text, prefix] : addresses) {
    auto parsed = ip(text);
    net::AddressBytes raw;
    a.addresses.push_back({support::raw_address(parsed), prefix});
  }
  return a;
}

net::AddressBytes raw(std::string_view text) { return support::raw_address(text); }

TEST(NetworkInventory, KeepsPhysicalInterfacesAndJudgesEligibility) {
  FakeLister lister;
  auto home = adapter("eth1", {{"192.168.1.20", 24}, {"fe80::1", 64}, {"169.254.3.3", 16}, {"192.168.1.21", 24}});
  home.dns_servers = {raw("192.168.1.1"), raw("192.168.1.1"), raw("127.0.0.53"), raw("0.0.0.0"), raw("224.0.0.251"),
                      raw("fec0:0:0:ffff::1"), raw("fd00::53")};
  auto virtual_link = adapter("veth0", {{"10.9.0.1", 24}});
  virtual_link.physical = false;
  auto group_address = adapter("eth2", {{"10.8.0.1", 24}}, 0x01);
  auto down = adapter("eth0", {{"10.7.0.1", 24}}, 0x02, false);
  auto overlapping = adapter("eth3", {{"10.6.0.1", 16}, {"10.6.1.1", 24}});
  auto unnumbered = adapter("eth4", {});
  // The adapters are handed over out of name order on purpose for the check below, which expects
  // the records sorted by name.
  lister.adapters = {virtual_link, home, group_address, down, overlapping, unnumbered};

  auto inventory = network_inventory(lister);
  ASSERT_TRUE(inventory) << inventory.error().text();
  std::vector<std::string> names;
  for (const auto& i : inventory->interfaces) names.push_back(i.system_name());
  // The non-physical veth0 and the group-addressed eth2 are left out altogether. Interfaces that
  // are down, overlapping or without a network stay in the list and are only marked ineligible.
  EXPECT_EQ(names, (std::vector<std::string>{"eth0", "eth1", "eth3", "eth4"}));
  EXPECT_FALSE(inventory->interfaces[0].eligible);  // down
  EXPECT_TRUE(inventory->interfaces[1].eligible);
  EXPECT_FALSE(inventory->interfaces[2].eligible);  // overlapping networks
  EXPECT_FALSE(inventory->interfaces[3].eligible);  // no network
  const auto& eth1 = inventory->interfaces[1];
  EXPECT_EQ(eth1.display_name, "eth1");
  EXPECT_EQ(eth1.connected_networks, (std::vector<IpNetwork>{network("192.168.1.0/24")}));
  EXPECT_EQ(eth1.addresses, (std::vector<IpAddress>{ip("192.168.1.20"), ip("192.168.1.21")}));

  ASSERT_EQ(inventory->resolvers.size(), 3u);
  EXPECT_EQ(inventory->resolvers[0].address.to_string(), "192.168.1.1:53");
  EXPECT_EQ(inventory->resolvers[0].interface_name, "eth1");
  EXPECT_FALSE(inventory->resolvers[0].skip);
  // Sorted: the loopback resolver after the others, IPv4 before IPv6.
  EXPECT_EQ(inventory->resolvers[1].address.to_string(), "[fd00::53]:53");
  EXPECT_EQ(inventory->resolvers[2].address.to_string(), "127.0.0.53:53");
  EXPECT_TRUE(inventory->resolvers[2].skip);
}

TEST(NetworkInventory, Bounds) {
  FakeLister lister;
  // These adapters carry no addresses or DNS servers, so their number alone, 17, causes the
  // refusal.
  for (int i = 0; i < 17; ++i) lister.adapters.push_back(adapter(fmt::format("eth{}", i), {}, 0x02));
  EXPECT_EQ(network_inventory(lister).error().text(), "too many physical network interfaces were discovered");

  lister.adapters.clear();
  // Nine adapters stay within the interface bound, but with four addresses each they bring 36 in
  // total, so the address bound applies to the whole inventory.
  for (int i = 0; i < 9; ++i) {
    auto name = fmt::format("eth{}", i);
    auto a = adapter(name, {});
    for (int j = 0; j < 4; ++j) {
      a.addresses.push_back({raw(fmt::format("10.{}.{}.1", i, j)), 24});
    }
    lister.adapters.push_back(a);
  }
  EXPECT_EQ(fmt::format("{}", network_inventory(lister).error()), "network interface inventory exceeded its address bound");

  lister.adapters = {adapter("eth0", {{"10.0.0.1", 24}})};
  for (int i = 0; i < 33; ++i) lister.adapters[0].dns_servers.push_back(raw(fmt::format("10.0.1.{}", i + 1)));
  EXPECT_EQ(network_inventory(lister).error().text(), "resolver inventory exceeded its bound");
}

TEST(SelectHomeConnection, InventoryFailureIsASetupFailure) {
  // Only listing the adapters fails here; the other two calls answer normally, so the failure can
  // come only from the inventory step. The lister's own text must survive at the end of the
  // message.
  struct Broken final : net::InterfaceLister {
    common::Result<std::vector<net::Adapter>, common::Error> list_adapters() override {
      return std::unexpected(common::Error("cannot list the network links over rtnetlink"));
    }
    common::Result<std::string, common::Error> default_interface() override { return "eth0"; }
    common::Result<std::vector<net::Route>, common::Error> list_routes(std::size_t) override { return {}; }
  } broken;
  auto r = select_home_connection("Ostrevane Home", std::nullopt, {}, false, broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(),
            "Home network setup failed: network inventory failed: cannot list the network links over rtnetlink");
}

TEST(CheckHomeConnection, AStoredPolicyAgainstTheInterfaceNow) {
  const auto home = interface("eth0", "Ethernet", {"192.168.1.0/24", "fd00:1::/64"});
  HomeNetworkInventory inventory{{home}, {resolver("eth0", "192.168.1.1")}};
  FakeLister lister;
  // The policy under test comes from detection itself, so it approves exactly the two networks of
  // home and carries its hardware address.
  auto policy = detect_home_connection("Ostrevane Home", std::nullopt, {}, false, inventory, lister);
  ASSERT_TRUE(policy) << policy.error().detail();
  using Kind = HomeSetupError::Kind;
  auto without_approved = *policy;
  without_approved.approved_networks.clear();
  // An empty refused means that the policy must be accepted; otherwise it holds the kind of error
  // expected.
  struct Case {
    const char* name;
    std::vector<HomeInterfaceRecord> interfaces;
    std::optional<Kind> refused;
    config::HostHomePolicy policy;
  };
  const Case cases[] = {
      {"unchanged", {home}, std::nullopt, *policy},
      {"among other interfaces", {interface("a0", "A", {"10.0.0.0/24"}, 9), home, interface("wlan0", "W", {"10.1.0.0/24"}, 8)},
       std::nullopt, *policy},
      {"gained a network", {interface("eth0", "Ethernet", {"10.9.0.0/24", "192.168.1.0/24", "fd00:1::/64"})},
       Kind::NetworksChanged, *policy},
      {"a network replaced", {interface("eth0", "Ethernet", {"192.168.2.0/24", "fd00:1::/64"})}, Kind::NetworksChanged,
       *policy},
      {"lost an approved network", {interface("eth0", "Ethernet", {"192.168.1.0/24"})}, Kind::NotYetConnected, *policy},
      {"no networks at all", {interface("eth0", "Ethernet", {}, 1, false)}, Kind::NotYetConnected, *policy},
      {"went down", {interface("eth0", "Ethernet", {"192.168.1.0/24", "fd00:1::/64"}, 1, false)}, Kind::NotYetConnected,
       *policy},
      {"another adapter under the name", {interface("eth0", "Ethernet", {"192.168.1.0/24", "fd00:1::/64"}, 2)},
       Kind::IdentityChanged, *policy},
      {"vanished", {interface("eth1", "Ethernet", {"192.168.1.0/24", "fd00:1::/64"})}, Kind::SelectedAbsent, *policy},
      {"the policy itself is invalid", {home}, Kind::InvalidPolicy, without_approved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_home_connection(c.policy, c.interfaces);
    EXPECT_EQ(r.has_value(), !c.refused);
    // The kind is read only when there is an error and one was expected; a mismatch between the
    // two has already been reported by the line above.
    if (!r && c.refused) {
      EXPECT_EQ(r.error().kind(), *c.refused) << r.error().text();
    }
  }
  EXPECT_EQ(needs_review(HomeSetupError(Kind::IdentityChanged)).text(),
            "configuration error: Home network needs review: the selected interface identity changed");
}

TEST(RefreshHomeConnection, TheGenerationGrowsOnlyOnAChange) {
  FakeLister lister = support::home_lister();
  auto fresh = refresh_home_connection(std::nullopt, "Ostrevane Home", {}, false, lister);
  ASSERT_TRUE(fresh) << fresh.error().detail();
  EXPECT_EQ(fresh->generation, 1u);
  EXPECT_EQ(fresh->selected_interface.name(), "eth0");

  auto saved = *fresh;
  // A saved generation of 7 tells the outcomes apart: an unchanged result keeps 7, a changed one
  // gives 8, and a policy started afresh would give 1.
  saved.generation = 7;
  EXPECT_EQ(refresh_home_connection(saved, "Ostrevane Home", {}, false, lister)->generation, 7u);
  EXPECT_EQ(refresh_home_connection(saved, "Ostrevane Home", {}, true, lister)->generation, 8u);
  EXPECT_EQ(refresh_home_connection(saved, "Home", {}, false, lister)->generation, 8u);
  const std::vector<IpAddress> overrides = {ip("127.0.0.1")};
  // The override replaces the resolver and records the loopback consent, so the policy differs
  // from the saved one and moves from 7 to 8.
  auto consented = refresh_home_connection(saved, "Ostrevane Home", overrides, false, lister);
  EXPECT_EQ(consented->generation, 8u);
  EXPECT_TRUE(consented->loopback_resolver_explicitly_accepted);

  // The saved interface is requested while it is there; gone, detection chooses again.
  auto second = lister.adapters[0];
  second.name = "eth1";
  second.hardware_address[5] = 0x66;
  second.addresses = {{support::raw_address("10.5.0.2"), 24}};
  second.dns_servers = {support::raw_address("10.5.0.1")};
  lister.adapters.push_back(second);
  // The default interface now points away from the saved one. Staying on eth0 below therefore
  // shows that the saved choice goes before the default.
  lister.default_name = "eth1";
  EXPECT_EQ(refresh_home_connection(saved, "Ostrevane Home", {}, false, lister)->selected_interface.name(), "eth0");
  auto elsewhere = saved;
  config::HomeInterfaceSelection::Hardware gone;
  // No adapter is called eth9, so the saved interface cannot be requested. Detection runs as if
  // none were saved, and the default interface leads to eth1; the generation still continues from
  // the saved 7.
  gone.name = "eth9";
  gone.hardware_address = {0x02, 0, 0, 0, 0, 9};
  elsewhere.selected_interface.form = gone;
  auto moved = refresh_home_connection(elsewhere, "Ostrevane Home", {}, false, lister);
  ASSERT_TRUE(moved) << moved.error().detail();
  EXPECT_EQ(moved->selected_interface.name(), "eth1");
  EXPECT_EQ(moved->generation, 8u);

  // At the largest value an unchanged policy is still returned as it is. A change would need one
  // more, which would wrap round to 0, so it is refused.
  saved.generation = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(refresh_home_connection(saved, "Ostrevane Home", {}, false, lister)->generation, saved.generation);
  auto exhausted = refresh_home_connection(saved, "Ostrevane Home", {}, true, lister);
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().detail(), "Home policy generation is exhausted");
}

TEST(ListHomeInterfaces, TheInventorysInterfacesOrItsFailure) {
  FakeLister lister = support::home_lister();
  auto listed = list_home_interfaces(lister);
  ASSERT_TRUE(listed) << listed.error().detail();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].system_name(), "eth0");
  EXPECT_TRUE((*listed)[0].eligible);
  // The 17 copies are renamed eth10 to eth26, so they count as separate interfaces and go over the
  // bound.
  lister.adapters.assign(17, lister.adapters[0]);
  for (std::size_t i = 0; i < lister.adapters.size(); ++i) lister.adapters[i].name = "eth" + std::to_string(i + 10);
  EXPECT_EQ(list_home_interfaces(lister).error().detail(),
            "Home network setup failed: too many physical network interfaces were discovered");
}

// A reason of 255 stands for no reason against the candidate, so the one with 3 is filtered out.
// The result holds pointers into the caller's own array, not copies, so the candidates must
// outlive it.
TEST(HomeConnectionCandidates, EligibleHaveNoReason) {
  struct Candidate {
    std::uint8_t reason;
  };
  std::vector<Candidate> candidates{{255}, {3}, {255}};
  auto usable = eligible(std::span<const Candidate>(candidates));
  ASSERT_EQ(usable.size(), 2u);
  EXPECT_EQ(usable[1], &candidates[2]);
}

}  // namespace home_setup_detection_test
}  // namespace mesh_vpn::home_setup
