/*
 * Checks the address helpers on small literal inputs: sets of non-loopback addresses, address
 * pools, conversion of networks to ranges and lookup in a range table. Ranges are inclusive pairs
 * of 128-bit numbers with a family flag, so IPv4 and IPv6 go through the same arithmetic and the
 * flag keeps equal numbers apart. The last test adds two helpers from other parts of the program,
 * a duration scaled by an inverse square root and the bytes of a resolver probe. The tests share
 * no state and can run in any order.
 */
#include "mesh_vpn/addresses.h"

#include <gtest/gtest.h>

#include "mesh_vpn/home_runtime/preflight/network.h"
#include "mesh_vpn/service/sender/flow_queue.h"

namespace mesh_vpn_addresses_test {
namespace addresses = mesh_vpn::addresses;
using addresses::AddressRange;
using addresses::Uint128;
using common::ip_network::IpAddress;
using common::ip_network::IpNetwork;
using namespace std::chrono_literals;

IpAddress ip(const char* s) { return boost::asio::ip::make_address(s); }
// The prefix is narrowed to eight bits without a check, so callers pass 0 to 128.
IpNetwork net(const char* s, int p) { return {ip(s), static_cast<std::uint8_t>(p)}; }
// The first field is the IPv6 flag. The family is not taken from the text, so `v4` must be given
// IPv4 addresses and `v6` IPv6 ones.
AddressRange v4(const char* a, const char* b) { return {false, addresses::to_number(ip(a)), addresses::to_number(ip(b))}; }
AddressRange v6(const char* a, const char* b) { return {true, addresses::to_number(ip(a)), addresses::to_number(ip(b))}; }

TEST(Addresses, NonLoopbackSets) {
  std::vector<addresses::SocketAddress> list{{ip("127.0.0.1"), 53}, {ip("::1"), 53}, {ip("192.168.1.10"), 53},
                                             {ip("192.168.1.10"), 80}};
  EXPECT_EQ(addresses::merge_non_loopback({}, list), addresses::AddressSet{ip("192.168.1.10")});
  std::vector<addresses::SocketAddress> more{{ip("10.0.0.1"), 1}, {ip("127.255.0.1"), 1}, {ip("::2"), 1}, {ip("fd00::1"), 1}};
  EXPECT_EQ(addresses::new_non_loopback(more, {ip("10.0.0.1")}), (addresses::AddressSet{ip("::2"), ip("fd00::1")}));
  auto merged = addresses::merge_non_loopback({ip("fd00::9")}, more);
  EXPECT_EQ(*merged.begin(), ip("10.0.0.1")) << "IPv4 sorts before IPv6";

  std::vector<addresses::Interface> ifs{{1, 0, {ip("192.168.1.2")}}, {2, 4, {ip("10.9.9.9")}}, {3, 0, {ip("fd00::3")}}};
  // With the limit 3, the interface whose second number is 4 drops out. fd00::3 is missing too,
  // although its interface has 0 there like the first one.
  EXPECT_EQ(addresses::interface_addresses(ifs, 3u), addresses::AddressSet{ip("192.168.1.2")});
  EXPECT_EQ(addresses::interface_addresses(ifs, std::nullopt).size(), 2u);
}

TEST(Addresses, PoolsAndRanges) {
  using boost::asio::ip::make_address_v4;
  // Both ends belong to the pool and the third address is taken out: .1 to .4 without .1 leaves
  // three.
  EXPECT_EQ(addresses::pool_without(make_address_v4("10.0.0.1"), make_address_v4("10.0.0.4"), make_address_v4("10.0.0.1")),
            (addresses::AddressSet{ip("10.0.0.2"), ip("10.0.0.3"), ip("10.0.0.4")}));
  EXPECT_TRUE(addresses::pool_without(make_address_v4("10.0.0.1"), make_address_v4("10.0.0.1"), make_address_v4("10.0.0.1")).empty());
  // A start above the end gives an empty pool instead of counting on past the end.
  EXPECT_TRUE(addresses::pool_without(make_address_v4("10.0.0.5"), make_address_v4("10.0.0.1"), make_address_v4("10.0.0.9")).empty());

  std::vector<IpNetwork> nets{net("192.168.1.0", 24), net("10.0.0.5", 32), net("0.0.0.0", 0)};
  EXPECT_EQ(addresses::network_ranges(nets),
            (std::vector<AddressRange>{v4("192.168.1.0", "192.168.1.255"), v4("0.0.0.0", "255.255.255.255")}));
  std::vector<IpAddress> a{ip("10.0.0.1")}, b{ip("fd00::1")};
  EXPECT_EQ(addresses::single_address_ranges(a, b),
            (std::vector<AddressRange>{v4("10.0.0.1", "10.0.0.1"), v6("fd00::1", "fd00::1")}));

  std::vector<IpNetwork> list{net("10.0.0.0", 16), net("10.0.0.0", 24), net("10.0.0.0", 16)};
  // Both copies of the /16 go. The /24 has the same address but stays, since the prefix length is
  // part of the comparison.
  EXPECT_EQ(addresses::without_given(list, net("10.0.0.0", 16), std::nullopt), (std::vector<IpNetwork>{net("10.0.0.0", 24)}));
  EXPECT_TRUE(addresses::without_given(list, net("10.0.0.0", 16), net("10.0.0.0", 24)).empty());

  std::vector<addresses::AddressEntry> entries{{ip("10.0.0.1"), false}, {ip("10.0.0.2"), true}};
  EXPECT_EQ(addresses::unmarked_with_extra(entries, ip("10.0.0.9")), (std::vector<IpAddress>{ip("10.0.0.1"), ip("10.0.0.9")}));
}

TEST(Addresses, RangeTableLookup) {
  // Ordered by family and then by first address, with no overlaps.
  std::vector<AddressRange> table{v4("10.0.0.0", "10.0.0.255"), v4("192.168.1.0", "192.168.1.255"), v6("fd00::", "fd00::ffff")};
  struct Case {
    const char* address;
    bool contained;
  } cases[] = {{"192.168.1.7", true}, {"10.0.0.255", true}, {"192.168.2.1", false}, {"10.0.1.0", false},
               {"9.255.255.255", false}, {"fd00::1", true}, {"fe80::1", false}, {"::c0a8:107", false}};
  for (const auto& c : cases) EXPECT_EQ(addresses::range_table_contains(table, ip(c.address)), c.contained) << c.address;
  EXPECT_FALSE(addresses::range_table_contains({}, ip("10.0.0.1")));
  std::vector<AddressRange> only_v4{v4("0.0.0.0", "255.255.255.255")};
  EXPECT_FALSE(addresses::range_table_contains(only_v4, ip("::1")));
}

TEST(NetworkHelpers, RangesControlLawAndProbeQuery) {
  namespace flow_queue = mesh_vpn::service::sender::flow_queue;
  namespace preflight = mesh_vpn::home_runtime::preflight::network;
  // Unlike `network_ranges` above, this conversion keeps the /32, so four networks give four
  // ranges in input order. Host bits are masked off: .77/24 becomes .0 to .255.
  std::vector<IpNetwork> nets{net("192.168.1.77", 24), net("10.0.0.1", 32), net("0.0.0.0", 0), net("::", 0)};
  auto ranges = addresses::address_ranges_from_networks(nets);
  ASSERT_EQ(ranges.size(), 4u);
  EXPECT_EQ(ranges[0], v4("192.168.1.0", "192.168.1.255"));
  EXPECT_EQ(ranges[1], v4("10.0.0.1", "10.0.0.1"));
  EXPECT_EQ(ranges[2].last, Uint128(4294967295u));
  EXPECT_TRUE(ranges[3].ipv6);
  EXPECT_EQ(ranges[3].first, Uint128(0));
  EXPECT_EQ(ranges[3].last, ~Uint128(0));
  EXPECT_TRUE(addresses::address_ranges_from_networks({}).empty());

  auto base = std::chrono::steady_clock::time_point{} + 1h;
  // The result is base + interval / sqrt(count): 100 ms at count 4 gives 50 ms. Count 0 acts like
  // count 1, which avoids a division by zero.
  EXPECT_EQ(flow_queue::scale_duration_by_inverse_sqrt(base, 100ms, 0), base + 100ms);
  EXPECT_EQ(flow_queue::scale_duration_by_inverse_sqrt(base, 100ms, 1), base + 100ms);
  EXPECT_EQ(flow_queue::scale_duration_by_inverse_sqrt(base, 100ms, 4), base + 50ms);

  auto q = preflight::resolver_probe_query(0xabcd);
  // The first two bytes are the argument, high byte first. Each label of the name follows its own
  // length, 7 and then 3.
  const std::uint8_t expected[] = {0xab, 0xcd, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 7, 'e', 'x', 'a', 'm',
                                   'p',  'l',  'e', 3, 'c', 'o', 'm', 0, 0, 1, 0, 1};
  // The form with four iterators also compares the lengths, so a query that is cut short or has
  // extra bytes fails.
  EXPECT_TRUE(std::equal(q.begin(), q.end(), std::begin(expected), std::end(expected)));
}

}  // namespace mesh_vpn_addresses_test
