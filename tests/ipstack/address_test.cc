// The address layer: classes, prefixes, subnet broadcast, IPv6 scope, endpoint display and the
// IP header of either family.
#include <gtest/gtest.h>

#include <vector>

#include "common/ip_network.h"
#include "ipstack/wire/address.h"

namespace ipstack_address_test {

using namespace ipstack::wire;

// Turns a literal into the stack's own address type through the 16-byte form, where an IPv4
// address is in the last four bytes, hence subspan(12). The text must be a valid address, since
// the parsed value is dereferenced right after the check.
IpAddress addr(const char* text) {
  const auto a = common::ip_network::parse_address(text);
  EXPECT_TRUE(a.has_value()) << text;
  const auto b = common::ip_network::address_bytes16(*a);
  if (a->is_v4()) return ipv4_from_bytes(std::span(b).subspan(12));
  return ipv6_from_bytes(b);
}

TEST(AddressClasses, EachAddressFallsInTheStatedClasses) {
  struct Case {
    const char* text;
    bool unspecified, broadcast, multicast, unicast, loopback, link_local, unique_local, global_unicast;
  };
  const std::vector<Case> cases = {
      {"0.0.0.0", true, false, false, false, false, false, false, false},
      {"255.255.255.255", false, true, false, false, false, false, false, false},
      {"224.0.0.0", false, false, true, false, false, false, false, false},
      {"239.255.255.255", false, false, true, false, false, false, false, false},
      {"223.255.255.255", false, false, false, true, false, false, false, false},
      {"240.0.0.0", false, false, false, true, false, false, false, false},
      {"127.0.0.1", false, false, false, true, false, false, false, false},  // not distinguished
      {"::", true, false, false, false, false, false, false, false},
      {"::1", false, false, false, true, true, false, false, false},
      {"ff00::", false, false, true, false, false, false, false, false},
      {"ff02::1", false, false, true, false, false, false, false, false},
      {"fe80::1", false, false, false, true, false, true, false, false},
      {"fe80:0:0:1::1", false, false, false, true, false, false, false, false},  // beyond fe80::/64
      {"fc00::1", false, false, false, true, false, false, true, false},
      {"fdff:ffff::1", false, false, false, true, false, false, true, false},
      {"fe00::1", false, false, false, true, false, false, false, false},
      {"2000::", false, false, false, true, false, false, false, true},
      {"3fff:ffff::1", false, false, false, true, false, false, false, true},
      {"4000::1", false, false, false, true, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const IpAddress a = addr(c.text);
    EXPECT_EQ(is_unspecified(a), c.unspecified);
    EXPECT_EQ(is_broadcast(a), c.broadcast);
    EXPECT_EQ(is_multicast(a), c.multicast);
    EXPECT_EQ(is_unicast(a), c.unicast);
    // The finer classes are asked of IPv6 addresses alone, so those columns are not read for the
    // IPv4 rows.
    if (const auto* v6 = std::get_if<Ipv6Address>(&a)) {
      EXPECT_EQ(is_loopback(*v6), c.loopback);
      EXPECT_EQ(is_link_local(*v6), c.link_local);
      EXPECT_EQ(is_unique_local(*v6), c.unique_local);
      EXPECT_EQ(is_global_unicast(*v6), c.global_unicast);
    }
    // Also checks the round trip, so a text must be in canonical form. In fe80:0:0:1::1 the later
    // run of three zero groups is the one shortened, as it is longer than the first run of two.
    EXPECT_EQ(to_string(a), c.text);
  }
  EXPECT_EQ(to_string(kIpv4AllSystems), "224.0.0.1");
  EXPECT_EQ(to_string(kIpv6LinkLocalAllNodes), "ff02::1");
  EXPECT_EQ(to_string(kIpv6Loopback), "::1");
}

TEST(AddressClasses, Ipv6ScopeOfMulticastAndUnicastAndItsRank) {
  // For multicast the scope is the low four bits of the second byte, and the high four are flags:
  // ff14 gives 4, admin-local, and ff38 gives 8, organization-local. Values without a name here,
  // such as 3, are Unknown. Among unicast addresses, a unique local one counts as Global, while
  // loopback is Unknown.
  const std::vector<std::pair<const char*, Ipv6Scope>> cases = {
      {"ff01::1", Ipv6Scope::InterfaceLocal}, {"ff02::1", Ipv6Scope::LinkLocal},
      {"ff14::1", Ipv6Scope::AdminLocal},     {"ff05::1", Ipv6Scope::SiteLocal},
      {"ff38::1", Ipv6Scope::OrganizationLocal}, {"ff0e::1", Ipv6Scope::Global},
      {"ff03::1", Ipv6Scope::Unknown},        {"ff00::1", Ipv6Scope::Unknown},
      {"ff0f::1", Ipv6Scope::Unknown},        {"fe80::1", Ipv6Scope::LinkLocal},
      {"fe80:0:0:1::1", Ipv6Scope::Unknown},  {"fd00::1", Ipv6Scope::Global},
      {"2001:db8::1", Ipv6Scope::Global},     {"::1", Ipv6Scope::Unknown},
      {"::", Ipv6Scope::Unknown},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(scope(std::get<Ipv6Address>(addr(text))), expected) << text;
  }
  // The enumerators are ordered by reach, with Unknown above Global, so reordering them changes
  // comparisons.
  EXPECT_GT(Ipv6Scope::Unknown, Ipv6Scope::Global);
  EXPECT_LT(Ipv6Scope::LinkLocal, Ipv6Scope::Global);
}

TEST(Cidr, ContainsBroadcastAndDisplay) {
  struct Case {
    const char* address;
    std::uint8_t prefix;
    const char* probe;
    bool contained;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0", 24, "10.0.0.255", true},   {"10.0.0.0", 24, "10.0.1.0", false},
      {"10.0.0.7", 24, "10.0.0.1", true},     // host bits of the prefix's own address do not count
      {"0.0.0.0", 0, "255.255.255.255", true}, {"0.0.0.0", 0, "::", false},  // other family
      {"10.0.0.1", 32, "10.0.0.1", true},     {"10.0.0.1", 32, "10.0.0.0", false},
      {"10.0.0.0", 9, "10.127.255.255", true}, {"10.0.0.0", 9, "10.128.0.0", false},
      {"fd00::", 8, "fdff::1", true},         {"fd00::", 8, "fe00::", false},
      {"::", 0, "ffff::1", true},             {"::", 0, "1.2.3.4", false},
      {"fe80::1", 128, "fe80::1", true},      {"fe80::1", 128, "fe80::2", false},
      {"2001:db8::", 33, "2001:db8:7fff::", true}, {"2001:db8::", 33, "2001:db8:8000::", false},
      {"fe80::", 127, "fe80::1", true},       {"fe80::", 127, "fe80::2", false},
  };
  for (const auto& c : cases) {
    const Cidr net = Cidr::of(addr(c.address), c.prefix);
    EXPECT_EQ(net.contains(addr(c.probe)), c.contained) << net.to_string() << " " << c.probe;
  }

  const std::vector<std::tuple<const char*, std::uint8_t, std::optional<const char*>>> broadcasts = {
      {"10.0.0.0", 24, "10.0.0.255"}, {"10.1.2.3", 8, "10.255.255.255"}, {"0.0.0.0", 0, "255.255.255.255"},
      {"192.168.7.4", 30, "192.168.7.7"}, {"192.168.7.4", 31, std::nullopt}, {"192.168.7.4", 32, std::nullopt},
      {"10.17.2.3", 12, "10.31.255.255"}, {"172.16.0.0", 23, "172.16.1.255"}, {"fd00::", 64, std::nullopt},
  };
  for (const auto& [address, prefix, expected] : broadcasts) {
    const auto b = Cidr::of(addr(address), prefix).broadcast();
    ASSERT_EQ(b.has_value(), expected.has_value()) << address << "/" << int(prefix);
    if (b) {
      EXPECT_EQ(to_string(*b), *expected);
    }
  }

  EXPECT_EQ(Cidr::v4(Ipv4Address{{10, 0, 0, 0}}, 24).debug_string(),
            "Cidr { address: Ipv4(10.0.0.0), prefix_len: 24 }");
  // The host bits given to Cidr::of are kept and shown; they are not masked to fd00::.
  EXPECT_EQ(Cidr::of(addr("fd00::1"), 64).to_string(), "fd00::1/64");
  EXPECT_EQ(debug_string(addr("fd00::1")), "Ipv6(fd00::1)");
}

TEST(Cidr, ImpossiblePrefixOrAddressLengthStops) {
  EXPECT_DEATH((void)Cidr::v4(Ipv4Address{}, 33), "assertion failed: prefix_len <= 32");
  EXPECT_DEATH((void)Cidr::of(Ipv6Address{}, 129), "assertion failed: prefix_len <= 128");
  // The limit follows the family of the address, so the message names 32 here and 128 above.
  EXPECT_DEATH((void)Cidr::of(Ipv4Address{}, 255), "assertion failed: prefix_len <= 32");
  const std::uint8_t five[5] = {};
  // One byte too many for IPv4 and, below, far too few for IPv6: a wrong length stops the program
  // and is neither cut nor padded.
  EXPECT_DEATH((void)ipv4_from_bytes(five), "exactly 4 bytes");
  EXPECT_DEATH((void)ipv6_from_bytes(std::span(five).first(4)), "exactly 16 bytes");
}

TEST(Endpoints, Display) {
  EXPECT_EQ(to_string(IpEndpoint{addr("10.0.0.1"), 53}), "10.0.0.1:53");
  // The port follows an IPv6 address after a plain colon, without brackets, so this text is for
  // display and cannot be split back reliably.
  EXPECT_EQ(to_string(IpEndpoint{addr("fd77:a7c1:5e3b::1"), 65535}), "fd77:a7c1:5e3b::1:65535");
  // No address means bound to any, shown as a star.
  EXPECT_EQ(to_string(BoundEndpoint{std::nullopt, 5000}), "*:5000");
  EXPECT_EQ(to_string(BoundEndpoint{addr("10.0.0.2"), 0}), "10.0.0.2:0");
}

TEST(IpRepr, EitherFamilyEmitsItsOwnHeaderAndMixedFamiliesStop) {
  IpRepr v4 = IpRepr::make(addr("10.0.0.2"), addr("10.0.0.1"), IpProtocol::Udp, 12, 20);
  EXPECT_EQ(v4.header_len(), 20u);
  EXPECT_EQ(v4.buffer_len(), 32u);
  EXPECT_EQ(v4.src_addr(), addr("10.0.0.2"));
  EXPECT_EQ(v4.hop_limit(), 20);
  std::vector<std::uint8_t> out(v4.buffer_len());
  // Emit gets just the 20 header bytes; the 12 payload bytes stay zero. The packet is still
  // checked as a whole, because the header states a total length of 32.
  v4.emit(std::span(out).first(v4.header_len()), {});
  auto packet = Ipv4Packet::new_checked(out);
  ASSERT_TRUE(packet.has_value());
  auto back = Ipv4Repr::parse(*packet, {});
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(IpRepr(*back), v4);

  IpRepr v6 = IpRepr::make(addr("fd00::2"), addr("fd00::1"), IpProtocol::Icmpv6, 8, 255);
  // Changes the length after construction, so buffer_len below must give 40 + 9 = 49 and the
  // parsed header must say 9 and not 8.
  v6.set_payload_len(9);
  EXPECT_EQ(v6.header_len(), 40u);
  out.assign(v6.buffer_len(), 0);
  v6.emit(std::span(out).first(40), {});
  auto packet6 = Ipv6Packet::new_checked(out);
  ASSERT_TRUE(packet6.has_value());
  auto back6 = Ipv6Repr::parse(*packet6);
  ASSERT_TRUE(back6.has_value());
  EXPECT_EQ(IpRepr(*back6), v6);
  EXPECT_EQ(back6->payload_len, 9u);

  EXPECT_DEATH((void)IpRepr::make(addr("10.0.0.2"), addr("fd00::1"), IpProtocol::Udp, 0, 64),
               "different families");
}

}  // namespace ipstack_address_test
