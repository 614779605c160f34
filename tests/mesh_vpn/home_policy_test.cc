#include "mesh_vpn/home_policy.h"

#include <gtest/gtest.h>

namespace mesh_vpn {

using common::ip_network::IpAddress;
using common::ip_network::IpNetwork;

namespace mesh_vpn_home_policy_test {

namespace ip = boost::asio::ip;

IpNetwork net(const char* a, std::uint8_t p) { return IpNetwork{ip::make_address(a), p}; }
std::vector<IpAddress> dns() { return {ip::make_address("10.77.0.1"), ip::make_address("fd77:a7c1:5e3b::1")}; }

std::string check(const AdmittedHomePolicy& p) {
  auto r = home_policy::validate_admitted_routes(p);
  return r ? "valid" : r.error().text();
}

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
  AdmittedHomePolicy internet{.routes = {net("0.0.0.0", 0), net("::", 0)},
                              .home_networks = {net("192.168.1.0", 24), net("2001:db8::", 64)},
                              .virtual_dns = dns(),
                              .generation = 1,
                              .mode = config::HomeConnectionMode::HomeInternet,
                              .dns_kind = HomeDnsPolicy::HostFallback};
  AdmittedHomePolicy strict_only{.routes = {net("192.168.1.0", 24), net("10.77.0.1", 32), net("fd77:a7c1:5e3b::1", 128)},
                                 .virtual_dns = dns(),
                                 .generation = 1,
                                 .mode = config::HomeConnectionMode::HomeOnly,
                                 .dns_kind = HomeDnsPolicy::StrictHome};
  struct Case {
    AdmittedHomePolicy policy;
    std::string result;
  };
  auto with = [](AdmittedHomePolicy p, auto change) {
    change(p);
    return p;
  };
  std::vector<IpNetwork> wide;
  for (int i = 0; i < 63; ++i) wide.push_back(net(("192.168." + std::to_string(i) + ".0").c_str(), 24));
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

TEST(HomePolicy, AnyVirtualEndpoint) {
  AdmittedHomePolicy policy{.virtual_dns = {ip::make_address("10.77.0.1"), ip::make_address("fd77:a7c1:5e3b::1")}};
  std::vector<IpAddress> none{ip::make_address("192.168.1.1")};
  std::vector<IpAddress> mapped{ip::make_address("::ffff:10.77.0.1")};
  std::vector<IpAddress> v4{ip::make_address("10.77.0.1")};
  std::vector<IpAddress> v6{ip::make_address("fd77:a7c1:5e3b::1")};
  EXPECT_FALSE(home_policy::any_virtual_endpoint(policy, none, mapped));
  EXPECT_TRUE(home_policy::any_virtual_endpoint(policy, none, mapped, v4));
  EXPECT_TRUE(home_policy::any_virtual_endpoint(policy, v6));
  EXPECT_FALSE(home_policy::any_virtual_endpoint(policy, {}));
  EXPECT_FALSE(home_policy::any_virtual_endpoint(AdmittedHomePolicy{}, v4, v6));
}

TEST(HomePolicy, ReservedAddresses) {
  for (const char* a : {"0.1.2.3", "127.0.0.1", "169.254.9.9", "224.0.0.251", "255.255.255.255", "::", "::1", "fe80::1",
                        "ff02::1", "10.77.0.1", "fd77:a7c1:5e3b::42"}) {
    EXPECT_TRUE(home_policy::is_reserved_address(ip::make_address(a))) << a;
  }
  for (const char* a : {"10.77.1.1", "192.168.1.1", "2001:db8::1", "fd77:a7c1:5e3c::1"}) {
    EXPECT_FALSE(home_policy::is_reserved_address(ip::make_address(a))) << a;
  }
}

TEST(HomeIdentifiers, GenerationAdvancesUntilExhausted) {
  namespace hp = mesh_vpn::home_policy;
  EXPECT_EQ(*hp::next_generation(0), 1u);
  EXPECT_EQ(*hp::next_generation(18446744073709551614ull), 18446744073709551615ull);
  EXPECT_EQ(hp::next_generation(18446744073709551615ull).error().text(),
            "configuration error: Home policy generation is exhausted");
}

}  // namespace mesh_vpn_home_policy_test
}  // namespace mesh_vpn
