// Which home-network sources the Home mDNS bridge takes datagrams from, and the gateway's own
// answers to questions for names under "local".
#include "mesh_vpn/userspace_gateway/mdns.h"

#include <algorithm>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

namespace mesh_vpn::userspace_gateway::mdns {
namespace mdns_test {

namespace asio = boost::asio;
using common::ip_network::IpAddress;

// Sets the scope by number, since the plain text form carries none. The text must be an IPv6
// address, because to_v6 throws on any other.
IpAddress v6(std::string_view text, unsigned long scope) {
  auto a = common::ip_network::parse_address(text)->to_v6();
  a.scope_id(scope);
  return a;
}
IpAddress ip(std::string_view text) { return *common::ip_network::parse_address(text); }

TEST(HomeMdnsSources, PortFamilyScopeAndRangeRules) {
  std::vector<common::ip_network::IpNetwork> home{*common::ip_network::parse_network("192.168.1.0/24"),
                                                  *common::ip_network::parse_network("fd00:1::/64")};
  const HomeMdnsSources linked{.home_ranges = address_ranges::compile(home), .ipv6_link = 7};
  // Same ranges as linked, but no IPv6 link. With this one every IPv6 source below is refused,
  // even one inside fd00:1::/64.
  const HomeMdnsSources v4_only{.home_ranges = address_ranges::compile(home), .ipv6_link = std::nullopt};
  struct Case {
    const char* name;
    // A reference, so both source sets must outlive the table.
    const HomeMdnsSources& sources;
    IpAddress address;
    std::uint16_t port;
    bool permitted;
  };
  // Scope counts differently for the two kinds of IPv6 address. A link-local one must carry the
  // home link's scope, 7. One inside a home range may also carry none, but scope 9 names another
  // link and is refused.
  const Case cases[] = {
      {"home IPv4 source", linked, ip("192.168.1.20"), 5353, true},
      {"another port", linked, ip("192.168.1.20"), 5354, false},
      {"the mDNS group itself", linked, ip("224.0.0.251"), 5353, false},
      {"any multicast source", linked, ip("239.255.255.250"), 5353, false},
      {"unspecified IPv4", linked, ip("0.0.0.0"), 5353, false},
      {"outside the home ranges", linked, ip("192.168.2.20"), 5353, false},
      {"link-local of the home link", linked, v6("fe80::1", 7), 5353, true},
      {"link-local without scope", linked, v6("fe80::1", 0), 5353, false},
      {"link-local of another link", linked, v6("fe80::1", 8), 5353, false},
      {"link-local without a home link", v4_only, v6("fe80::1", 7), 5353, false},
      {"IPv6 multicast", linked, ip("ff02::fb"), 5353, false},
      {"unspecified IPv6", linked, ip("::"), 5353, false},
      {"home IPv6 range, no scope", linked, ip("fd00:1::5"), 5353, true},
      {"home IPv6 range, the link's scope", linked, v6("fd00:1::5", 7), 5353, true},
      {"home IPv6 range, another scope", linked, v6("fd00:1::5", 9), 5353, false},
      {"home IPv6 range without a home link", v4_only, ip("fd00:1::5"), 5353, false},
      {"IPv6 outside the ranges", linked, ip("fd00:2::5"), 5353, false},
  };
  for (const auto& c : cases) EXPECT_EQ(source_permitted(c.sources, c.address, c.port), c.permitted) << c.name;
}

using Bytes = std::vector<std::uint8_t>;

// A standard query (RD set) for `name` with the given type and class.
Bytes query(const std::string& name, std::uint16_t type, std::uint16_t klass = 1) {
  // ID 0xabcd, flags 0x0100 (RD alone), one question, and zero for the other three counts.
  Bytes q{0xab, 0xcd, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  while (start <= name.size()) {
    // The last label has no dot after it. find then returns npos, and min turns that into the end
    // of the name.
    auto dot = std::min(name.find('.', start), name.size());
    q.push_back(static_cast<std::uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start), name.begin() + static_cast<std::ptrdiff_t>(dot));
    // Steps over the dot. For "printer.local" the starts are 0, 8 and then 14, which is past the
    // 13 characters and ends the loop.
    start = dot + 1;
  }
  // The first zero is the root label that closes the name; type and class follow, high byte first.
  q.insert(q.end(), {0, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
                     static_cast<std::uint8_t>(klass >> 8), static_cast<std::uint8_t>(klass)});
  return q;
}

// The answer records as "A 192.0.2.5 ttl 120" lines.
std::vector<std::string> records(const Bytes& answer, std::size_t question_end) {
  std::vector<std::string> out;
  // The answer repeats the question unchanged in length, so its records begin where the query
  // ended.
  std::size_t at = question_end;
  const std::size_t count = static_cast<std::size_t>(answer[6] << 8 | answer[7]);
  for (std::size_t i = 0; i < count; ++i) {
    // The fixed offsets assume an owner written as a two-byte pointer: type at 2, class at 4, TTL
    // at 6, data length at 10 and data at 12.
    const std::uint16_t type = static_cast<std::uint16_t>(answer[at + 2] << 8 | answer[at + 3]);
    // Only the lowest of the four TTL bytes is read, which is enough for the 120 expected here.
    const std::uint32_t ttl = static_cast<std::uint32_t>(answer[at + 9]);
    const std::size_t length = answer[at + 11];
    std::string text;
    if (length == 4) {
      asio::ip::address_v4::bytes_type b;
      std::copy_n(answer.begin() + static_cast<std::ptrdiff_t>(at + 12), 4, b.begin());
      text = asio::ip::address_v4(b).to_string();
    } else {
      asio::ip::address_v6::bytes_type b;
      std::copy_n(answer.begin() + static_cast<std::ptrdiff_t>(at + 12), 16, b.begin());
      text = asio::ip::address_v6(b).to_string();
    }
    out.push_back((type == 1 ? "A " : "AAAA ") + text + " ttl " + std::to_string(ttl));
    at += 12 + length;
  }
  // The records must end exactly at the end of the message, so nothing may follow the answer
  // section.
  EXPECT_EQ(at, answer.size());
  return out;
}

TEST(GatewayLocalNames, OnlyLocalQuestionsAreTheHostsOwn) {
  auto printer = parse_local_question(query("PRINTER.LOCAL", 1));
  ASSERT_TRUE(printer);
  // Matching "local" ignores case, but the name is handed back as it was asked.
  EXPECT_EQ(printer->name, "PRINTER.LOCAL");
  EXPECT_EQ(printer->type, 1);
  EXPECT_TRUE(parse_local_question(query("printer.local", 28, 0x8001)));  // the unicast-response bit
  EXPECT_FALSE(parse_local_question(query("printer.example", 1)));
  // Class 3 is not the Internet class, so the question is refused although the name fits.
  EXPECT_FALSE(parse_local_question(query("printer.local", 1, 3)));
  Bytes pointer = query("printer.local", 1);
  pointer[12] = 0xC0;  // a compression pointer where the name begins
  EXPECT_FALSE(parse_local_question(pointer));
  Bytes response = query("printer.local", 1);
  response[2] |= 0x80;
  EXPECT_FALSE(parse_local_question(response));
  Bytes cut = query("printer.local", 1);
  // Drops the two class bytes and leaves the question incomplete.
  cut.resize(cut.size() - 2);
  EXPECT_FALSE(parse_local_question(cut));
  // The byte 0xff never occurs in UTF-8. The label's length is right, so only the text check can
  // refuse it.
  Bytes bad_utf8 = query("pr\xffnter.local", 1);
  EXPECT_FALSE(parse_local_question(bad_utf8));
}

TEST(GatewayLocalNames, AnswersCarryOnlyAddressesADeviceCanUse) {
  // One of each kind: an unscoped link-local address and a loopback one to leave out, two usable
  // ones, and a repeat that must be answered once.
  const std::vector<IpAddress> resolved = {ip("fe80::1"), ip("192.0.2.5"), ip("127.0.0.1"), ip("2001:db8::5"),
                                           ip("192.0.2.5")};
  struct Case {
    const char* name;
    std::uint16_t type;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"A", 1, {"A 192.0.2.5 ttl 120"}},
      {"AAAA", 28, {"AAAA 2001:db8::5 ttl 120"}},
      {"ANY", 255, {"A 192.0.2.5 ttl 120", "AAAA 2001:db8::5 ttl 120"}},
      {"MX", 15, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 0x8001 sets the unicast-response bit on class 1, so the answer has a bit to clear.
    const Bytes q = query("PRINTER.LOCAL", c.type, 0x8001);
    auto question = parse_local_question(q);
    ASSERT_TRUE(question);
    auto answer = build_local_answer(*question, q, resolved, 1500);
    ASSERT_TRUE(answer);
    // MX gives an answer without records, not a refusal: the name is the host's to answer even
    // when it has nothing of that type.
    EXPECT_EQ(records(*answer, q.size()), c.expected);
    EXPECT_EQ((*answer)[2], 0x81);  // QR, RD as asked
    EXPECT_EQ((*answer)[3], 0x80);  // RA, NOERROR
    // Byte 12 is the label length 7, and bytes 13 to 19 are the letters of "PRINTER".
    EXPECT_EQ(Bytes(answer->begin() + 13, answer->begin() + 20), Bytes(q.begin() + 13, q.begin() + 20)) << "the case kept";
    EXPECT_EQ((*answer)[q.size() - 2], 0x00) << "the class's top bit cleared";
  }
  // The host resolver's loopback and unscoped link-local addresses are never answered.
  const Bytes q = query("printer.local", 255);
  auto only = build_local_answer(*parse_local_question(q), q, {ip("127.0.0.1"), ip("fe80::1"), ip("192.0.2.5")}, 1500);
  ASSERT_TRUE(only);
  EXPECT_EQ(records(*only, q.size()), std::vector<std::string>{"A 192.0.2.5 ttl 120"});
  auto none = build_local_answer(*parse_local_question(q), q, {ip("127.0.0.1"), ip("fe80::1")}, 1500);
  ASSERT_TRUE(none);
  EXPECT_TRUE(records(*none, q.size()).empty());
}

TEST(GatewayLocalNames, TheAnswerFitsTheTunnelMtu) {
  std::vector<IpAddress> many;
  for (int i = 1; i <= 200; ++i) many.push_back(ip("192.0.2." + std::to_string(i)));
  const Bytes q = query("printer.local", 1);
  auto answer = build_local_answer(*parse_local_question(q), q, many, 1280);
  ASSERT_TRUE(answer);
  // An MTU of 1280 less 40 bytes of IPv6 header and 8 of UDP leaves 1232. The question part takes
  // 31 bytes and a record 16, so 75 of the 200 records fit: 31 + 75 * 16 = 1231.
  EXPECT_LE(answer->size(), 1232u);
  EXPECT_GT(answer->size() + 16, 1232u) << "as many records as fit";
  // 40 is less than the 48 bytes of headers, so the room must not be worked out with an unsigned
  // subtraction that wraps round.
  EXPECT_FALSE(build_local_answer(*parse_local_question(q), q, many, 40)) << "not even the question fits";
}

}  // namespace mdns_test
}  // namespace mesh_vpn::userspace_gateway::mdns
