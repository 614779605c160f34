// One Home acceptance, byte for byte, derived by hand from the slot tables and the builder's rules:
// tables written back to front, fields widest first and, within a width, highest slot first;
// defaults left out; identical vtables shared; route tables in one pass in input order, then
// the IPv4 vector and the IPv6 vector.
#include <gtest/gtest.h>

#include "mesh_vpn/wire/control.h"

namespace mesh_vpn::wire::control {
namespace mesh_vpn_control_golden_test {

namespace ip = boost::asio::ip;
using Bytes = std::vector<std::uint8_t>;

TEST(HomeControlGolden, AcceptanceBytes) {
  std::array<std::uint8_t, 16> attempt, session;
  attempt.fill(0x11);
  session.fill(0x22);
  HomeAdmissionAccepted a{.attempt_id = HomeAttemptId::create(attempt).value(),
                          .session_id = HomeSessionId::create(session).value()};
  a.policy_generation = 1;
  a.mode = config::HomeConnectionMode::HomeOnly;
  a.dns_policy = HomeDnsPolicy::StrictHome;
  a.routes = {{ip::make_address("192.168.1.0"), 24}, {ip::make_address("10.77.0.1"), 32},
              {ip::make_address("fd77:a7c1:5e3b::1"), 128}};
  a.virtual_dns = {ip::make_address("10.77.0.1"), ip::make_address("fd77:a7c1:5e3b::1")};
  a.tunnel_ipv4 = {10, 77, 0, 2};
  a.tunnel_ipv6 = {0xfd, 0x77, 0xa7, 0xc1, 0x5e, 0x3b, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

  const Bytes z3{0, 0, 0};
  Bytes golden;
  auto add = [&](std::initializer_list<std::uint8_t> bytes) { golden.insert(golden.end(), bytes); };
  auto fill = [&](std::size_t n, std::uint8_t b) { golden.insert(golden.end(), n, b); };
  auto dns6 = [&](std::uint8_t last) { add({0xfd, 0x77, 0xa7, 0xc1, 0x5e, 0x3b, 0, 0, 0, 0, 0, 0, 0, 0, 0, last}); };
  add({36, 0, 0, 0});                          // 0: root table at 36
  add({'V', 'L', 'V', 'C'});                   // 4
  fill(6, 0);                                  // 8: alignment of the whole buffer to 8
  add({22, 0, 20, 0, 7, 0, 8, 0, 0, 0, 0, 0,   // 14: root vtable: kind +7, tunnel_ip +8,
       0, 0, 12, 0, 0, 0, 0, 0, 16, 0});       //     tunnel_ipv6 +12, home_accepted +16
  add({22, 0, 0, 0});                          // 36: root table, vtable 22 bytes before it
  fill(3, 0);                                  // 40
  add({1});                                    // 43: kind 1
  add({0x02, 0x00, 0x4D, 0x0A});               // 44: tunnel_ip 10.77.0.2
  add({8, 0, 0, 0});                           // 48: tunnel_ipv6 at 56
  add({52, 0, 0, 0});                          // 52: home_accepted at 104
  add({16, 0, 0, 0});                          // 56: tunnel_ipv6, 16 bytes
  dns6(2);                                     // 60
  fill(2, 0);                                  // 76
  add({26, 0, 48, 0, 6, 0, 32, 0, 8, 0, 12, 0, // 78: home_accepted vtable: version +6, capabilities +32,
       4, 0, 5, 0, 40, 0, 16, 0, 20, 0, 24, 0, //     attempt +8, session +12, mode +4, dns_kind +5,
       28, 0});                                //     generation +40, routes +16, ipv6_routes +20, dns4 +24, dns6 +28
  add({26, 0, 0, 0});                          // 104: home_accepted table
  add({1});                                    // 108: mode HomeOnly
  add({1});                                    // 109: dns_kind StrictHome
  add({1, 0});                                 // 110: version 1
  add({164, 0, 0, 0});                         // 112: attempt_id at 276
  add({140, 0, 0, 0});                         // 116: session_id at 256
  add({60, 0, 0, 0});                          // 120: routes at 180
  add({48, 0, 0, 0});                          // 124: ipv6_routes at 172
  add({0x01, 0x00, 0x4D, 0x0A});               // 128: virtual_dns_ipv4 10.77.0.1
  add({20, 0, 0, 0});                          // 132: virtual_dns_ipv6 at 152
  add({31, 0, 0, 0, 0, 0, 0, 0});              // 136: capabilities 31
  add({1, 0, 0, 0, 0, 0, 0, 0});               // 144: policy_generation 1
  add({16, 0, 0, 0});                          // 152: virtual_dns_ipv6, 16 bytes
  dns6(1);                                     // 156
  add({1, 0, 0, 0});                           // 172: ipv6_routes: 1 element
  add({16, 0, 0, 0});                          // 176:   element 0 at 192
  add({2, 0, 0, 0});                           // 180: routes: 2 elements
  add({60, 0, 0, 0});                          // 184:   element 0 at 244
  add({36, 0, 0, 0});                          // 188:   element 1 at 224
  add({0xD4, 0xFF, 0xFF, 0xFF});               // 192: Ipv6Route, shares the vtable at 236
  golden.insert(golden.end(), z3.begin(), z3.end());  // 196
  add({128});                                  // 199: prefix 128
  add({4, 0, 0, 0});                           // 200: address at 204
  add({16, 0, 0, 0});                          // 204: address, 16 bytes
  dns6(1);                                     // 208
  add({0xF4, 0xFF, 0xFF, 0xFF});               // 224: Ipv4Route 10.77.0.1/32, vtable at 236
  golden.insert(golden.end(), z3.begin(), z3.end());  // 228
  add({32});                                   // 231: prefix 32
  add({0x01, 0x00, 0x4D, 0x0A});               // 232: address 10.77.0.1
  add({8, 0, 12, 0, 8, 0, 7, 0});              // 236: route vtable: address +8, prefix +7
  add({8, 0, 0, 0});                           // 244: Ipv4Route 192.168.1.0/24
  golden.insert(golden.end(), z3.begin(), z3.end());  // 248
  add({24});                                   // 251: prefix 24
  add({0x00, 0x01, 0xA8, 0xC0});               // 252: address 192.168.1.0
  add({16, 0, 0, 0});                          // 256: session_id, 16 bytes
  fill(16, 0x22);                              // 260
  add({16, 0, 0, 0});                          // 276: attempt_id, 16 bytes
  fill(16, 0x11);                              // 280
  ASSERT_EQ(golden.size(), 296u);

  auto frame = encode_home_accepted(a);
  ASSERT_TRUE(frame) << frame.error().text();
  EXPECT_EQ(*frame, golden);
  auto decoded = decode_home_control(golden);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(std::get<HomeAdmissionAccepted>(*decoded), a);
}

}  // namespace mesh_vpn_control_golden_test
}  // namespace mesh_vpn::wire::control
