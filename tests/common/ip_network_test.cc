/*
 * Tests parsing, masking, overlap and membership of IP networks for both address families. The
 * parsing tests are tables of accepted and refused texts. Membership is compared with an
 * independent range check over pseudo-random networks, including prefixes wider than the family
 * allows. The fixed seed makes a failing case repeatable.
 */
#include "common/ip_network.h"

#include <array>
#include <random>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace common::ip_network {
namespace common_ip_network_test {

// Fills the struct directly, without going through parse_network, so tests can build networks the
// parser refuses, such as an IPv4 address with prefix 40. The address keeps its host bits.
IpNetwork net(const char* address, std::uint8_t prefix) { return IpNetwork{boost::asio::ip::make_address(address), prefix}; }

TEST(IpNetworkParse, AddressAndNetworkTexts) {
  struct Case {
    std::string_view text;
    bool address;  // parse_address accepts it
  } addresses[] = {
      {"192.168.1.1", true},   {"fd00::53", true},   {"::ffff:10.0.0.1", true}, {"0.0.0.0", true},
      {"", false},             {"1.2.3", false},     {"1.2.3.4.5", false},      {"256.1.1.1", false},
      {"fe80::1%3", false},    {"[fd00::1]", false}, {"1.2.3.4:53", false},     {" 1.2.3.4", false},
      {"1.2.3.4/24", false},   {"::g", false},
  };
  for (const auto& c : addresses) EXPECT_EQ(parse_address(c.text).has_value(), c.address) << c.text;
  // Printing gives the canonical form, not the input: leading zeros go and the run of zero groups
  // is shortened.
  EXPECT_EQ(parse_address("2001:0db8:0:0::0053")->to_string(), "2001:db8::53");

  struct NetworkCase {
    std::string_view text;
    // The expected to_string() of the parsed network, or nullopt where parsing must refuse the
    // text.
    std::optional<std::string> shown;
  } networks[] = {
      {"192.168.1.77/24", "192.168.1.77/24"},  // the address stays as written
      {"10.0.0.0/0024", "10.0.0.0/24"},        // leading zeros in the prefix
      {"::/0", "::/0"},
      {"2001:db8::/128", "2001:db8::/128"},
      {"10.0.0.0/33", std::nullopt},
      {"2001:db8::/129", std::nullopt},
      {"10.0.0.0/", std::nullopt},
      {"10.0.0.0/+8", std::nullopt},
      {"10.0.0.0", std::nullopt},
      {"10.0.0.0/8/8", std::nullopt},
      {"10.0.0.0/000000000000000000008", std::nullopt},  // more than 20 digits
  };
  for (const auto& c : networks) {
    // Comparing optionals checks acceptance and the printed form at once, and a refused text is
    // never dereferenced.
    auto n = parse_network(c.text);
    EXPECT_EQ(n ? std::optional(n->to_string()) : std::nullopt, c.shown) << c.text;
  }
}

TEST(IpNetworkParse, Ipv4AloneAndWhatTheCParserWouldCutShort) {
  using namespace std::string_view_literals;
  // The rows with a zero byte need the sv suffix: a plain literal would become a view that ends
  // before that byte, and the case would test a valid address.
  struct Case {
    std::string_view text;
    bool ipv4;  // parse_ipv4 accepts it
  } cases[] = {
      {"192.168.1.20", true},  {"255.255.255.255", true}, {"0.0.0.0", true},       {"01.2.3.4", false},
      {"1.2.3.04", false},     {"1.2.3.256", false},      {"1..2.3", false},        {"1.2.3.4.", false},
      {"::1", false},          {"::ffff:1.2.3.4", false}, {"1.2.3.4 ", false},      {"+1.2.3.4", false},
      {"1.2.3.4\0"sv, false},  {"1.2.3.4\0junk"sv, false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ipv4(c.text).has_value(), c.ipv4) << c.text;
  // The first octet is the most significant byte: 10 is 0x0a and 5 is 0x05.
  EXPECT_EQ(parse_ipv4("10.0.0.5")->to_uint(), 0x0a000005u);
  // A zero byte ends the text for the C parser: what stands before it must not pass for the whole.
  EXPECT_FALSE(parse_address("::1\0:2"sv));
  EXPECT_FALSE(parse_network("10.0.0.0\0/8"sv));
}

TEST(IpNetwork, MaskingAndCanonicalForm) {
  EXPECT_EQ(net("192.168.1.77", 24).masked(), net("192.168.1.0", 24));
  EXPECT_EQ(net("2001:db8::1", 64).masked(), net("2001:db8::", 64));
  EXPECT_EQ(net("1.2.3.4", 0).masked(), net("0.0.0.0", 0));
  EXPECT_EQ(net("1.2.3.4", 40).masked(), net("0.0.0.0", 40));
  EXPECT_FALSE(net("1.2.3.4", 40).is_canonical());
  EXPECT_TRUE(net("10.1.2.3", 32).is_canonical());
  EXPECT_TRUE(net("192.168.0.0", 16).overlaps(net("192.168.3.0", 24)));
  EXPECT_FALSE(net("192.168.0.0", 24).overlaps(net("192.168.1.0", 24)));
  // Both cover their whole family, but networks of different families never overlap.
  EXPECT_FALSE(net("0.0.0.0", 0).overlaps(net("::", 0)));
}

// Membership is the range between the network's first and last address, for every prefix
// (0, past the family's width, inside a byte and on its boundary) and for addresses that differ
// from the network's in one bit only, on either side of the prefix.
TEST(IpNetwork, ContainsIsTheRangeFromFirstToLast) {
  std::mt19937_64 random(7);
  // The reference answer: addresses compare as 16 bytes in order, most significant first. The
  // family is checked beforehand, since the byte form alone doesn't keep it.
  auto range = [](const IpNetwork& n, const IpAddress& a) {
    if (a.is_v4() != n.is_ipv4()) return false;
    const auto b = address_bytes16(a);
    return n.first() <= b && b <= n.last();
  };
  std::size_t inside = 0, checked = 0;
  for (const bool v4 : {true, false}) {
    const unsigned width = v4 ? 32 : 128;
    // Runs 8 past the width, so IPv4 prefixes reach 40 and IPv6 prefixes 136.
    for (unsigned prefix = 0; prefix <= width + 8; ++prefix) {
      for (int round = 0; round < 40; ++round) {
        std::array<std::uint8_t, 16> bytes{};
        for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
        const IpAddress base = v4 ? IpAddress(boost::asio::ip::address_v4({bytes[0], bytes[1], bytes[2], bytes[3]}))
                                  : ipv6_from_bytes(bytes);
        const IpNetwork network{base, static_cast<std::uint8_t>(prefix)};
        // The base itself, one bit flipped at each place, and the other family.
        std::vector<IpAddress> probes{base, v4 ? IpAddress(ipv6_from_bytes(bytes)) : IpAddress(boost::asio::ip::address_v4(1))};
        for (unsigned bit = 0; bit < width; ++bit) {
          auto flipped = address_bytes16(base);
          // An IPv4 address sits in bytes 12 to 15 of the 16-byte form. Bits count from the most
          // significant: IPv4 bit 9 is in byte 13 under mask 0x40.
          flipped[(v4 ? 12 : 0) + bit / 8] ^= static_cast<std::uint8_t>(0x80u >> (bit % 8));
          probes.push_back(v4 ? IpAddress(boost::asio::ip::address_v4({flipped[12], flipped[13], flipped[14], flipped[15]}))
                              : ipv6_from_bytes(flipped));
        }
        for (const auto& probe : probes) {
          const bool expected = range(network, probe);
          ASSERT_EQ(network.contains(probe), expected) << network.to_string() << " " << probe.to_string();
          inside += expected ? 1 : 0;
          ++checked;
        }
      }
    }
  }
  // Guards against a comparison that proves little: over a quarter of the probes must be inside,
  // and at least one outside.
  EXPECT_GT(inside, checked / 4);
  EXPECT_LT(inside, checked);
  EXPECT_TRUE(net("10.77.0.0", 24).contains(boost::asio::ip::make_address("10.77.0.255")));
  EXPECT_FALSE(net("10.77.0.0", 24).contains(boost::asio::ip::make_address("10.77.1.0")));
  // Prefix 10 fixes the first byte and the top two bits of the second. 0x80 to 0xbf share those
  // bits (10), while 0xc0 has 11 and falls outside.
  EXPECT_TRUE(net("fe80::", 10).contains(boost::asio::ip::make_address("febf::1")));
  EXPECT_FALSE(net("fe80::", 10).contains(boost::asio::ip::make_address("fec0::1")));
}

}  // namespace common_ip_network_test
}  // namespace common::ip_network
