// Address range sets: merging, families kept apart, and agreement with an independent
// membership oracle over many random networks; the route-set cache serves its own list only.
#include "mesh_vpn/address_ranges.h"

#include <random>
#include <unordered_set>

#include <gtest/gtest.h>

namespace mesh_vpn::address_ranges {
namespace address_ranges_test {

using common::ip_network::IpAddress;
using common::ip_network::IpNetwork;

IpNetwork net(std::string_view text) { return *common::ip_network::parse_network(text); }
IpAddress ip(std::string_view text) { return *common::ip_network::parse_address(text); }

TEST(AddressRangeSet, OverlapsMergeAndTouchingRangesStayApart) {
  EXPECT_FALSE(compile({})->contains(ip("10.0.0.1")));
  std::vector<IpNetwork> nested{net("10.1.0.0/16"), net("10.0.0.0/8")};
  auto one = compile(nested);
  ASSERT_EQ(one->ranges().size(), 1u);
  EXPECT_TRUE(one->contains(ip("10.255.255.255")));
  EXPECT_FALSE(one->contains(ip("11.0.0.0")));

  std::vector<IpNetwork> adjacent{net("10.0.1.0/24"), net("10.0.0.0/24")};
  auto two = compile(adjacent);
  ASSERT_EQ(two->ranges().size(), 2u);
  for (auto a : {"10.0.0.0", "10.0.0.255", "10.0.1.0", "10.0.1.255"}) EXPECT_TRUE(two->contains(ip(a))) << a;
  EXPECT_FALSE(two->contains(ip("10.0.2.0")));
  EXPECT_FALSE(two->contains(ip("9.255.255.255")));

  // Host bits in the network, prefix 0, and a single address.
  std::vector<IpNetwork> mixed{net("192.168.1.77/24"), net("::/0"), net("203.0.113.9/32")};
  auto m = compile(mixed);
  EXPECT_TRUE(m->contains(ip("192.168.1.1")));
  EXPECT_TRUE(m->contains(ip("2001:db8::1")));
  EXPECT_TRUE(m->contains(ip("203.0.113.9")));
  EXPECT_FALSE(m->contains(ip("203.0.113.10")));
  EXPECT_FALSE(m->contains(ip("0.0.0.0")));
}

TEST(AddressRangeSet, AnIpv4RangeNeverHoldsAnIpv6AddressOfTheSameValue) {
  std::vector<IpNetwork> v4{net("0.0.0.0/0")};
  EXPECT_FALSE(compile(v4)->contains(ip("::1")));
  EXPECT_FALSE(compile(v4)->contains(ip("::ffff:10.0.0.1")));
  std::vector<IpNetwork> v6{net("::/96")};
  EXPECT_FALSE(compile(v6)->contains(ip("0.0.0.1")));
  EXPECT_TRUE(compile(v6)->contains(ip("::1")));
}

// 100,000 random networks of both families, checked in 10^6 lookups against an oracle that
// knows nothing of ranges: an address is in the set when masking it to some prefix length used
// by the networks gives one of the (masked) networks.
TEST(AddressRangeSet, AgreesWithAPrefixOracleOverRandomNetworks) {
  // The seed is fixed, so a failing lookup comes back on the next run.
  std::mt19937_64 rng(20261219);
  // These two lists serve the networks and the oracle alike. A network of a length not listed here
  // would be unknown to the oracle, which tries no other lengths.
  const std::uint8_t v4_prefixes[] = {4, 8, 12, 16, 20, 24, 28, 32};
  const std::uint8_t v6_prefixes[] = {8, 32, 48, 64, 96, 112, 128};
  auto random_address = [&](bool v6) {
    if (!v6) return IpAddress(boost::asio::ip::address_v4(static_cast<std::uint32_t>(rng())));
    boost::asio::ip::address_v6::bytes_type b{};
    // A small upper half, so that random addresses meet the networks often.
    const std::uint64_t hi = rng() & 0x0000'0000'00ff'ffffULL, lo = rng();
    // Most significant byte first: i = 0 shifts by 56, i = 7 by 0. With 24 random bits in `hi`,
    // the first five bytes stay 0.
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(hi >> (56 - 8 * i));
    for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<std::uint8_t>(lo >> (56 - 8 * i));
    return IpAddress(boost::asio::ip::address_v6(b));
  };
  struct Key {
    bool v6;
    std::uint8_t prefix;
    Value value;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(k.value) ^ static_cast<std::uint64_t>(k.value >> 64) * 31) ^
             (k.prefix * 131u + k.v6);
    }
  };
  std::vector<IpNetwork> networks;
  std::unordered_set<Key, KeyHash> oracle;
  for (int i = 0; i < 100'000; ++i) {
    const bool v6 = rng() % 2;
    const std::uint8_t prefix = v6 ? v6_prefixes[rng() % 7] : v4_prefixes[rng() % 8];
    IpNetwork n{random_address(v6), prefix};
    networks.push_back(n);
    // The first address of the range is the masked network, so host bits in the random address
    // don't matter here.
    oracle.insert({v6, prefix, range_of(n).first});
  }
  auto set = compile(networks);
  std::size_t inside = 0;
  for (int i = 0; i < 1'000'000; ++i) {
    const bool v6 = rng() % 2;
    // Half the lookups aim inside a random network.
    IpAddress a = random_address(v6);
    if (rng() % 2) {
      const auto& n = networks[rng() % networks.size()];
      const auto r = range_of(n);
      const Value span = r.last - r.first;
      // A /24 has span 255, so the offset is 0 to 255. For a span of all ones, span + 1 would wrap
      // to 0 and the modulo would divide by zero, hence the separate case.
      const Value offset = span == ~Value{0} ? Value{rng()} : Value{rng()} % (span + 1);
      const Value v = r.first + offset;
      if (n.is_ipv4()) {
        a = boost::asio::ip::address_v4(static_cast<std::uint32_t>(v));
      } else {
        boost::asio::ip::address_v6::bytes_type b{};
        for (int k = 0; k < 16; ++k) b[k] = static_cast<std::uint8_t>(v >> (120 - 8 * k));
        a = boost::asio::ip::address_v6(b);
      }
    }
    bool expected = false;
    const IpNetwork probe{a, 0};
    for (std::uint8_t p : a.is_v4() ? std::span<const std::uint8_t>(v4_prefixes) : std::span<const std::uint8_t>(v6_prefixes)) {
      if (oracle.contains({a.is_v6(), p, range_of({probe.address, p}).first})) {
        expected = true;
        break;
      }
    }
    ASSERT_EQ(set->contains(a), expected) << a.to_string();
    inside += expected;
  }
  // Guards against an empty success: if the lookups seldom hit a network, both sides would agree
  // on false nearly throughout. About half of the million aim inside one.
  EXPECT_GT(inside, 400'000u) << "the lookups meet the networks";
}

TEST(RouteSetCache, ServesTheListItWasBuiltFromAndCompilesOthersForOneLookup) {
  RouteSetCache cache;
  auto first = std::make_shared<const RouteList>(RouteList{net("10.0.0.0/8")});
  // Same contents as `first` but another object, so the cache can tell them apart by pointer.
  auto equal = std::make_shared<const RouteList>(RouteList{net("10.0.0.0/8")});
  auto other = std::make_shared<const RouteList>(RouteList{net("192.168.0.0/16")});
  EXPECT_TRUE(cache.contains(first, ip("10.1.2.3")));
  EXPECT_FALSE(cache.contains(first, ip("192.168.1.1")));
  EXPECT_TRUE(cache.contains(equal, ip("10.1.2.3")));  // an equal copy, compiled on its own
  EXPECT_TRUE(cache.contains(other, ip("192.168.1.1")));
  EXPECT_FALSE(cache.contains(other, ip("10.1.2.3")));
  EXPECT_FALSE(cache.contains(first, ip("192.168.1.1"))) << "the cached list is still the first";
  // An empty list must match nothing, rather than stand for no restriction.
  auto empty = std::make_shared<const RouteList>();
  EXPECT_FALSE(cache.contains(empty, ip("10.1.2.3")));
}

}  // namespace address_ranges_test
}  // namespace mesh_vpn::address_ranges
