/*
 * Checks two decisions of classic admission: whether a client's requested networks are exactly the
 * two default routes, and whether a device's existing lease can be reused. Reuse depends on the
 * idle time, the kind of lease and the requested routes, and a reused lease has its activity time
 * moved forward in place.
 */
#include "mesh_vpn/admission/admission.h"

#include <gtest/gtest.h>

namespace mesh_vpn::admission {

using common::ip_network::IpNetwork;

namespace admission_admission_test {

namespace ip = boost::asio::ip;
IpNetwork net(const char* a, std::uint8_t p) { return IpNetwork{ip::make_address(a), p}; }

TEST(ClassicAdmission, DefaultRouteRequest) {
  const IpNetwork v4 = net("0.0.0.0", 0), v6 = net("::", 0);
  const std::vector<std::vector<IpNetwork>> accepted = {{v4, v6}, {v6, v4}};
  // Near misses: one family twice, a /1 in place of the /0, an extra network, too few, none, and a
  // prefix 0 whose address has host bits set.
  const std::vector<std::vector<IpNetwork>> refused = {
      {v4, v4}, {net("0.0.0.0", 1), v6}, {v4, v6, net("10.0.0.0", 8)}, {v4}, {}, {net("10.1.2.3", 0), v6}};
  for (const auto& r : accepted) EXPECT_TRUE(check_default_route_request(r));
  for (const auto& r : refused) {
    auto result = check_default_route_request(r);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "security validation failed: client must request IPv4 and IPv6 default routes");
  }
}

TEST(ClassicAdmission, LeaseReuseWindowAndRoutes) {
  const std::vector<IpNetwork> routes = {net("0.0.0.0", 0), net("::", 0)};
  // The same two networks in the other order. Lease reuse compares the routes in order, so this
  // counts as a different lease.
  const std::vector<IpNetwork> reversed = {routes[1], routes[0]};
  struct Case {
    bool long_lived;
    std::uint64_t last;
    std::uint64_t now;
    const std::vector<IpNetwork>* requested;
    std::string result;
    std::uint64_t last_after;
  };
  const std::string different = "security validation failed: identity already owns a different tunnel lease";
  // The window is exclusive: 30,999 - 1,000 = 29,999 idle is reused, 30,000 is not. Long-lived
  // leases get 60,000. Once the window has passed, the routes no longer matter, so `reversed`
  // gives an error at 2,000 but "none" at 40,000.
  const Case cases[] = {
      {false, 1'000, 30'999, &routes, "reused", 30'999},
      {false, 1'000, 31'000, &routes, "none", 1'000},
      {true, 1'000, 60'999, &routes, "reused", 60'999},
      {true, 1'000, 61'000, &routes, "none", 1'000},
      {false, 1'000, 40'000, &reversed, "none", 1'000},
      {false, 1'000, 2'000, &reversed, different, 1'000},
      {false, 5'000, 2'000, &routes, "reused", 5'000},  // a clock behind counts as idle 0
      {false, kNoActivity, 2'000, &routes, "none", kNoActivity},
  };
  for (const Case& c : cases) {
    // Made anew for each case, since a renewal writes to it. In the case with the clock behind, it
    // must stay at 5,000 and not move back to 2,000.
    std::atomic<std::uint64_t> last{c.last};
    auto r = renew_existing_lease(LeaseView{last, c.long_lived, routes}, *c.requested, c.now);
    std::string got = !r ? r.error().text() : *r == LeaseReuse::Reused ? "reused" : "none";
    EXPECT_EQ(got, c.result) << c.last << " " << c.now;
    EXPECT_EQ(last.load(), c.last_after) << c.last << " " << c.now;
  }
}

}  // namespace admission_admission_test
}  // namespace mesh_vpn::admission
