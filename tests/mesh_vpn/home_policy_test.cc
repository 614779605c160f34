/*
 * Checks the rules for Home routes at their edges: a single approved network, the host's own
 * policy, the policy admitted for a device, and that policy against the network the device is on.
 * The tables start from a policy that passes, change one aspect and compare the complete error
 * text, so they also fix which rule speaks first when several are broken. The last tests cover
 * address lookups and the generation counter. The reserved-address lookup is compared with a plain
 * scan of the networks it stands for.
 */
#include "mesh_vpn/home_policy.h"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

namespace mesh_vpn {

using common::ip_network::IpAddress;
using common::ip_network::IpNetwork;

namespace mesh_vpn_home_policy_test {

namespace ip = boost::asio::ip;

IpNetwork net(const char* a, std::uint8_t p) { return IpNetwork{ip::make_address(a), p}; }
// One virtual DNS address for each family, both inside the VPN address space.
std::vector<IpAddress> dns() { return {ip::make_address("10.77.0.1"), ip::make_address("fd77:a7c1:5e3b::1")}; }

// Gives "valid" or the error's display text, so accepted and refused policies fit one table.
std::string check(const AdmittedHomePolicy& p) {
  auto r = home_policy::validate_admitted_routes(p);
  return r ? "valid" : r.error().text();
}

// The width limit depends on the family: IPv4 may be as wide as /8 and IPv6 as wide as /32, and
// one bit wider is refused.
TEST(HomePolicy, OneApprovedNetwork) {
  struct Case {
    IpNetwork network;
    const char* expected;
  };
  const Case cases[] = {
      // 10.0.0.0/8 would hold the tunnel space 10.77.0.0/24: a /8 elsewhere is the widest.
      {net("11.0.0.0", 8), "ok"},
      {net("10.0.0.0", 8), "configuration error: Home approved network overlaps the VPN address space"},
      {net("192.168.1.0", 24), "ok"},
      {net("2001:db8::", 32), "ok"},
      {net("12.0.0.0", 7), "configuration error: Home approved network is wider than a home network"},
      {net("2001:db8::", 31), "configuration error: Home approved network is wider than a home network"},
      {net("192.168.1.1", 24), "configuration error: Home approved network is not a canonical bounded route"},
      {net("0.0.0.0", 0), "configuration error: Home approved network is not a canonical bounded route"},
      {net("169.254.0.0", 16), "configuration error: Home approved network overlaps reserved address space"},
      {net("fe80::", 64), "configuration error: Home approved network overlaps reserved address space"},
      {net("10.77.0.0", 16), "configuration error: Home approved network overlaps the VPN address space"},
      {net("fd77:a7c1:5e3b::", 48), "configuration error: Home approved network overlaps the VPN address space"},
  };
  for (const auto& c : cases) {
    auto r = home_policy::validate_approved_network(c.network);
    EXPECT_EQ(r ? std::string("ok") : r.error().text(), c.expected) << c.network.to_string();
  }
}

TEST(HomePolicy, AdmittedRoutes) {
  // In Home internet mode the routes are the two defaults, and the home networks travel in a field
  // of their own.
  AdmittedHomePolicy internet{.routes = {net("0.0.0.0", 0), net("::", 0)},
                              .home_networks = {net("192.168.1.0", 24), net("2001:db8::", 64)},
                              .virtual_dns = dns(),
                              .generation = 1,
                              .mode = config::HomeConnectionMode::HomeInternet,
                              .dns_kind = HomeDnsPolicy::HostFallback};
  // In strict Home-only mode the home networks are the routes themselves, and each virtual DNS
  // address needs a host route, /32 or /128, beside them.
  AdmittedHomePolicy strict_only{.routes = {net("192.168.1.0", 24), net("10.77.0.1", 32), net("fd77:a7c1:5e3b::1", 128)},
                                 .virtual_dns = dns(),
                                 .generation = 1,
                                 .mode = config::HomeConnectionMode::HomeOnly,
                                 .dns_kind = HomeDnsPolicy::StrictHome};
  struct Case {
    AdmittedHomePolicy policy;
    std::string result;
  };
  // Takes the policy by value, so the shared base stays unchanged for the following rows.
  auto with = [](AdmittedHomePolicy p, auto change) {
    change(p);
    return p;
  };
  std::vector<IpNetwork> wide;
  for (int i = 0; i < 63; ++i) wide.push_back(net(("192.168." + std::to_string(i) + ".0").c_str(), 24));
  // Order shows in several rows. A second ::/0 is called a duplicate although it also overlaps,
  // and a Home-only default route is named before the missing DNS host routes. Rows that replace
  // the Home-only routes with home scopes also clear the virtual DNS and switch to current-network
  // DNS; otherwise the missing host routes would be a second fault.
  const Case cases[] = {
      {internet, "valid"},
      {strict_only, "valid"},
      {with(internet, [](auto& p) { p.routes.pop_back(); }),
       "VPN protocol error: Home internet policy requires both default routes"},
      {with(internet, [](auto& p) { p.routes.push_back(net("192.168.1.1", 24)); }),
       "VPN protocol error: Home admitted routes contain a noncanonical route"},
      {with(internet, [](auto& p) { p.routes.push_back(net("::", 0)); }),
       "VPN protocol error: Home admitted routes contain duplicate routes"},
      {with(internet, [](auto& p) { p.routes.push_back(net("10.0.0.0", 8)); }),
       "VPN protocol error: Home admitted routes contain overlapping routes"},
      {with(internet, [](auto& p) { p.virtual_dns.clear(); }), "VPN protocol error: Home virtual DNS endpoints are invalid"},
      {with(internet, [](auto& p) { p.home_networks = {net("10.77.0.0", 25)}; }),
       "VPN protocol error: Home internet scope overlaps reserved address space"},
      {with(internet, [](auto& p) { p.home_networks = {net("172.0.0.0", 7)}; }),
       "VPN protocol error: Home internet scope is wider than a home network"},
      {with(internet, [](auto& p) { p.dns_kind = HomeDnsPolicy::CurrentNetwork; }),
       "VPN protocol error: Home mode and DNS policy are inconsistent"},
      {with(strict_only, [](auto& p) { p.dns_kind = HomeDnsPolicy::HostFallback; }),
       "VPN protocol error: Home mode and DNS policy are inconsistent"},
      {with(strict_only, [](auto& p) { p.dns_kind = HomeDnsPolicy::CurrentNetwork; }),
       "VPN protocol error: current-network DNS cannot have tunnel endpoints"},
      {with(strict_only, [](auto& p) { p.routes.pop_back(); }),
       "VPN protocol error: strict Home-only policy lacks virtual DNS host routes"},
      {with(strict_only, [](auto& p) { p.routes = {net("0.0.0.0", 0)}; }),
       "VPN protocol error: Home-only policy cannot contain a default route"},
      {with(strict_only, [](auto& p) { p.home_networks = {net("192.168.2.0", 24)}; }),
       "VPN protocol error: Home-only policy cannot carry separate home networks"},
      {with(strict_only, [&](auto& p) { p.routes = wide, p.virtual_dns = {}, p.dns_kind = HomeDnsPolicy::CurrentNetwork; }),
       "VPN protocol error: Home-only policy requires a bounded home scope"},
      {with(strict_only, [](auto& p) { p.routes = {net("10.77.0.0", 25)}, p.virtual_dns = {}, p.dns_kind = HomeDnsPolicy::CurrentNetwork; }),
       "VPN protocol error: Home-only scope overlaps reserved address space"},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.policy), c.result);
}

// A valid starting point, as the first row of the table below confirms. The resolver lies within
// the first approved network and needs no consent.
config::HostHomePolicy host_policy() {
  config::HostHomePolicy p;
  p.display_name = "Home";
  p.selected_interface.form = config::HomeInterfaceSelection::Hardware{"eth0", {0x02, 0, 0, 0, 0, 0x01}};
  p.approved_networks = {net("192.168.1.0", 24), net("2001:db8:1::", 64)};
  // Dereferenced without a check, as the literal is known to parse.
  p.strict_resolver = *config::SocketAddress::parse("192.168.1.1:53");
  return p;
}

// A template because the checks return different value types; the value is ignored and just
// success or the error text is kept.
template <class T>
std::string text(const common::Result<T, VpnError>& r) {
  return r ? "valid" : r.error().text();
}

// The host's own policy (what detection and admission check before any device sees it), a new
// generation of it, and a device's check of an admitted policy against its current network.
TEST(HomePolicy, HostPolicyAndClientNetworkEdges) {
  // Returns a closure, so the policy is built and validated when its row runs, not while the table
  // is being filled.
  auto host = [](auto change) {
    return [change] {
      config::HostHomePolicy p = host_policy();
      change(p);
      return text(config::validate_approved_networks(p));
    };
  };
  // Consent matters for loopback resolvers alone: the unspecified address, a multicast address and
  // port 0 are refused even with it.
  auto resolver = [&](const char* address, bool consent) {
    return host([=](config::HostHomePolicy& p) {
      p.strict_resolver = *config::SocketAddress::parse(address);
      p.loopback_resolver_explicitly_accepted = consent;
    });
  };
  AdmittedHomePolicy strict_only{.routes = {net("192.168.1.0", 24), net("10.77.0.1", 32), net("fd77:a7c1:5e3b::1", 128)},
                                 .virtual_dns = dns(),
                                 .generation = 1,
                                 .mode = config::HomeConnectionMode::HomeOnly,
                                 .dns_kind = HomeDnsPolicy::StrictHome};
  // Its default routes stay valid on a network equal to its home network, where the Home-only
  // policy is refused.
  AdmittedHomePolicy internet{.routes = {net("0.0.0.0", 0), net("::", 0)},
                              .home_networks = {net("192.168.1.0", 24)},
                              .virtual_dns = dns(),
                              .generation = 1,
                              .mode = config::HomeConnectionMode::HomeInternet,
                              .dns_kind = HomeDnsPolicy::HostFallback};
  // With current-network DNS there are no tunnel endpoints, so neither virtual DNS addresses nor
  // their host routes appear.
  AdmittedHomePolicy current_dns{.routes = {net("192.168.1.0", 24)},
                                 .generation = 1,
                                 .mode = config::HomeConnectionMode::HomeOnly,
                                 .dns_kind = HomeDnsPolicy::CurrentNetwork};
  // Copies the policy and the context into the closure, since the contexts are temporaries made
  // inside the table.
  auto client = [](const AdmittedHomePolicy& p, HomeClientContext c) {
    return [p, c] { return text(home_policy::check_client_overlap(p, c)); };
  };
  auto cafe = [](std::vector<IpNetwork> networks) { return HomeClientContext{.current_networks = networks}; };
  std::vector<IpNetwork> sixty_two, sixty_five;
  // Numbers 0 to 61 go to the first list and 62 to 64 to the second, all of them separate /24
  // networks.
  for (int i = 0; i < 65; ++i) {
    (i < 62 ? sixty_two : sixty_five).push_back(net(("172.16." + std::to_string(i) + ".0").c_str(), 24));
  }
  // Puts the first 62 in front of the other three, which makes 65 and leaves the first list as it
  // was.
  sixty_five.insert(sixty_five.begin(), sixty_two.begin(), sixty_two.end());
  auto ip = [](const char* a) { return boost::asio::ip::make_address(a); };

  struct Case {
    const char* name;
    // Runs the check on demand, so rows for quite different functions can share one loop.
    std::function<std::string()> check;
    std::string expected;
  };
  // The width limit covers the sum as well: each /9 is narrower than a /8, but two together hold
  // 16,777,216 addresses, as many as a /8, and the /24 adds 256 more. An overlap with the device's
  // network is refused whichever side is the larger. Endpoints and DNS servers that a Home route
  // would cover are refused because traffic to them would be drawn into the tunnel.
  const Case cases[] = {
      {"the policy as detected", host([](auto&) {}), "valid"},
      {"62 approved networks", host([&](auto& p) { p.approved_networks = sixty_two; }), "valid"},
      {"63 approved networks", host([&](auto& p) { p.approved_networks = sixty_two, p.approved_networks.push_back(net("172.17.0.0", 24)); }),
       "VPN protocol error: Home approved networks exceed the route limit"},
      {"noncanonical", host([](auto& p) { p.approved_networks = {net("192.168.1.1", 24)}; }),
       "VPN protocol error: Home approved networks contain a noncanonical route"},
      {"overlapping", host([](auto& p) { p.approved_networks = {net("192.168.1.0", 24), net("192.168.1.128", 25)}; }),
       "VPN protocol error: Home approved networks contain overlapping routes"},
      {"a default route", host([](auto& p) { p.approved_networks = {net("::", 0)}; }),
       "VPN protocol error: Home approved networks contain a default route"},
      {"two /9 and a /24", host([](auto& p) { p.approved_networks = {net("11.0.0.0", 9), net("11.128.0.0", 9), net("192.168.1.0", 24)}; }),
       "configuration error: Home approved networks are wider than a home network"},
      {"one /7", host([](auto& p) { p.approved_networks = {net("12.0.0.0", 7)}; }),
       "configuration error: Home approved networks are wider than a home network"},
      {"reserved", host([](auto& p) { p.approved_networks = {net("169.254.1.0", 24)}; }),
       "configuration error: Home approved network overlaps reserved address space"},
      {"the tunnel space", host([](auto& p) { p.approved_networks = {net("10.77.0.0", 16)}; }),
       "configuration error: Home approved network overlaps the VPN address space"},
      {"a loopback resolver without consent", resolver("127.0.0.1:53", false),
       "configuration error: Home resolver address requires explicit valid scope"},
      {"a loopback resolver with consent", resolver("127.0.0.1:53", true), "valid"},
      {"::1 without consent", resolver("[::1]:53", false),
       "configuration error: Home resolver address requires explicit valid scope"},
      {"an unspecified resolver", resolver("0.0.0.0:53", true),
       "configuration error: Home resolver address requires explicit valid scope"},
      {"a multicast resolver", resolver("224.0.0.251:53", true),
       "configuration error: Home resolver address requires explicit valid scope"},
      {"port 0", resolver("192.168.1.1:0", true), "configuration error: Home resolver address requires explicit valid scope"},
      {"the next generation", [] { return text(home_policy::next_generation(host_policy(), {net("192.168.2.0", 24)})); }, "valid"},
      {"the last generation cannot advance",
       [] {
         auto p = host_policy();
         // The largest 64-bit value; adding one would wrap to zero, so the call must refuse
         // instead.
         p.generation = 18446744073709551615ull;
         return text(home_policy::next_generation(p, {net("192.168.2.0", 24)}));
       },
       "configuration error: Home policy generation is exhausted"},
      {"a next generation is checked whole", [] { return text(home_policy::next_generation(host_policy(), {})); },
       "configuration error: Home policy requires an approved network"},
      {"approved against a client on another network",
       [&] { return text(home_policy::check_against_client(host_policy(), cafe({net("10.1.0.0", 16)}))); }, "valid"},
      {"approved against a client on the same network",
       [&] { return text(home_policy::check_against_client(host_policy(), cafe({net("192.168.0.0", 16)}))); },
       "configuration error: Home approved network overlaps the client's current network"},
      {"approved network holding the relay",
       [&] {
         // The relay's address lies in 2001:db8:1::/64, the second approved network, so looking at
         // the first one is not enough.
         return text(home_policy::check_against_client(host_policy(), {.peer_endpoints = {ip("2001:db8:1::7")}}));
       },
       "configuration error: Home approved network contains a protected transport endpoint"},
      {"a device elsewhere", client(strict_only, cafe({net("10.1.0.0", 16), net("2001:db8:9::", 64)})), "valid"},
      {"a device on a network the Home route covers", client(strict_only, cafe({net("192.168.1.128", 25)})),
       "Home route overlaps the current network"},
      {"a device in a network covering the Home route", client(strict_only, cafe({net("192.168.0.0", 16)})),
       "Home route overlaps the current network"},
      {"Home internet keeps its routes on any network", client(internet, cafe({net("192.168.1.0", 24)})), "valid"},
      {"a current network in the tunnel space", client(internet, cafe({net("10.77.0.0", 28)})),
       "VPN protocol error: current network overlaps the Home tunnel address space"},
      {"a current default route", client(strict_only, cafe({net("0.0.0.0", 0)})),
       "VPN protocol error: current networks contain a noncanonical or default route"},
      {"65 current networks", client(strict_only, cafe(sixty_five)), "VPN protocol error: current networks exceed the route limit"},
      {"the relay at a virtual DNS address", client(internet, {.transport_endpoints = {ip("10.77.0.1")}}),
       "VPN protocol error: Home virtual DNS endpoint collides with a current endpoint"},
      {"a Home route over the relay", client(strict_only, {.peer_endpoints = {ip("192.168.1.9")}}),
       "VPN protocol error: Home route captures a protected transport endpoint"},
      {"the network's DNS server inside the Home scope", client(current_dns, {.dns_servers = {ip("192.168.1.1")}}),
       "VPN protocol error: Home route captures a current-network DNS server"},
      {"the network's DNS server elsewhere", client(current_dns, {.dns_servers = {ip("10.1.0.1")}}), "valid"},
  };
  // Adds the row's name to a failure, since several rows expect the same text.
  for (const Case& c : cases) EXPECT_EQ(c.check(), c.expected) << c.name;
  // The kind is checked besides the text, because callers can tell an overlap from other refusals
  // by it. Here the two networks are equal, between the narrower and wider ones in the table.
  EXPECT_EQ(home_policy::check_client_overlap(strict_only, cafe({net("192.168.1.0", 24)})).error().kind(),
            VpnError::Kind::HomeRouteOverlap);
}

TEST(HomePolicy, AnyVirtualEndpoint) {
  // Just the virtual DNS list is filled in, as the lookup is meant to depend on nothing else in
  // the policy.
  AdmittedHomePolicy policy{.virtual_dns = {ip::make_address("10.77.0.1"), ip::make_address("fd77:a7c1:5e3b::1")}};
  std::vector<IpAddress> none{ip::make_address("192.168.1.1")};
  // The IPv4 endpoint written as an IPv4-mapped IPv6 address. It is expected not to match, so
  // callers must pass plain IPv4 addresses.
  std::vector<IpAddress> mapped{ip::make_address("::ffff:10.77.0.1")};
  std::vector<IpAddress> v4{ip::make_address("10.77.0.1")};
  std::vector<IpAddress> v6{ip::make_address("fd77:a7c1:5e3b::1")};
  EXPECT_FALSE(home_policy::any_virtual_endpoint(policy, none, mapped));
  // The call takes several lists, and a hit in the last one is enough.
  EXPECT_TRUE(home_policy::any_virtual_endpoint(policy, none, mapped, v4));
  EXPECT_TRUE(home_policy::any_virtual_endpoint(policy, v6));
  EXPECT_FALSE(home_policy::any_virtual_endpoint(policy, {}));
  // Without virtual endpoints in the policy nothing can match, whatever addresses are passed.
  EXPECT_FALSE(home_policy::any_virtual_endpoint(AdmittedHomePolicy{}, v4, v6));
}

TEST(HomePolicy, ReservedAddresses) {
  // Mixes reserved ranges of both families with one address from each VPN network.
  for (const char* a : {"0.1.2.3", "127.0.0.1", "169.254.9.9", "224.0.0.251", "255.255.255.255", "::", "::1", "fe80::1",
                        "ff02::1", "10.77.0.1", "fd77:a7c1:5e3b::42"}) {
    EXPECT_TRUE(home_policy::is_reserved_address(ip::make_address(a))) << a;
  }
  for (const char* a : {"10.77.1.1", "192.168.1.1", "2001:db8::1", "fd77:a7c1:5e3c::1"}) {
    EXPECT_FALSE(home_policy::is_reserved_address(ip::make_address(a))) << a;
  }
}

// The edges of every reserved and VPN network, and the addresses just outside them: the per-packet
// lookup answers as the networks' own membership does.
TEST(HomePolicy, ReservedAddressesAtEveryNetworksEdges) {
  // Reads the networks from the module itself, so a network added there is tested at its edges
  // without a change here.
  std::vector<IpNetwork> networks(home_policy::reserved_address_space().begin(), home_policy::reserved_address_space().end());
  networks.insert(networks.end(), home_policy::vpn_address_space().begin(), home_policy::vpn_address_space().end());
  // The reference answer: a plain scan of the list, slow but easy to trust as a comparison.
  auto member = [&](const IpAddress& a) {
    return std::any_of(networks.begin(), networks.end(), [&](const IpNetwork& n) { return n.contains(a); });
  };
  // One step up or down from `bytes` (big-endian), wrapping.
  auto step = [](std::array<std::uint8_t, 16> bytes, std::size_t size, bool up) {
    for (std::size_t i = size; i-- > 0;) {
      // Must be read before the byte changes, as it depends on the old value.
      const bool carry = up ? bytes[i] == 0xFF : bytes[i] == 0x00;
      bytes[i] = static_cast<std::uint8_t>(up ? bytes[i] + 1 : bytes[i] - 1);
      if (!carry) break;
    }
    return bytes;
  };
  auto address = [](const std::array<std::uint8_t, 16>& bytes, bool v4) -> IpAddress {
    // An IPv4 address uses the first four bytes of the array; the remaining twelve are ignored.
    if (v4) return ip::address_v4({bytes[0], bytes[1], bytes[2], bytes[3]});
    return ip::address_v6(bytes);
  };
  std::size_t reserved = 0, outside = 0;
  for (const IpNetwork& n : networks) {
    const bool v4 = n.is_ipv4();
    const std::size_t size = v4 ? 4 : 16;
    // Zeroed, so that the unused tail of an IPv4 entry has a defined value.
    std::array<std::uint8_t, 16> low{}, high{};
    if (v4) {
      const auto b = n.address.to_v4().to_bytes();
      std::copy(b.begin(), b.end(), low.begin());
    } else {
      low = n.address.to_v6().to_bytes();
    }
    high = low;
    // Sets each host bit to get the network's last address. For a /24 in IPv4, bits 24 to 31 turn
    // the fourth byte into 255. A host route has no host bits, so its first and last address are
    // the same.
    for (unsigned bit = n.prefix_length; bit < size * 8; ++bit) high[bit / 8] |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
    for (const auto& bytes : {low, high}) {
      EXPECT_TRUE(home_policy::is_reserved_address(address(bytes, v4))) << address(bytes, v4).to_string();
      ++reserved;
    }
    // A neighbour may belong to another listed network, or wrap around to the far end of the
    // address space, so it is compared with the scan instead of being expected to lie outside.
    for (const auto& bytes : {step(low, size, false), step(high, size, true)}) {
      const IpAddress a = address(bytes, v4);
      EXPECT_EQ(home_policy::is_reserved_address(a), member(a)) << a.to_string();
      // Counts the neighbours that really lie outside, so the check below can tell whether the
      // negative answer was exercised.
      outside += member(a) ? 0 : 1;
    }
  }
  EXPECT_EQ(reserved, 2 * networks.size());
  // Also guards against empty lists: the count above would then hold as 0 = 0, while this
  // comparison fails.
  EXPECT_GT(outside, networks.size());  // most neighbours lie outside every network
  // An address inside the multicast range rather than at an edge, which the loop does not reach by
  // itself.
  EXPECT_TRUE(home_policy::is_reserved_address(ip::make_address("ff02::fb")));
}

TEST(HomeIdentifiers, GenerationAdvancesUntilExhausted) {
  namespace hp = mesh_vpn::home_policy;
  EXPECT_EQ(*hp::next_generation(0), 1u);
  // The largest value can still be reached; the step beyond it is what fails, so a generation
  // never wraps back to a smaller number.
  EXPECT_EQ(*hp::next_generation(18446744073709551614ull), 18446744073709551615ull);
  EXPECT_EQ(hp::next_generation(18446744073709551615ull).error().text(),
            "configuration error: Home policy generation is exhausted");
}

}  // namespace mesh_vpn_home_policy_test
}  // namespace mesh_vpn
