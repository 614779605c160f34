/*
 * Covers two parts of gateway DNS: answering an AAAA query without any records, and choosing the
 * DNS servers. The first is tested at the byte level: query builds a message, tests bend single
 * bytes, and empty_aaaa_answer returns either a header with the question or nothing. The second
 * feeds address lists to configure_servers and checks the accepted list, the log line or the
 * error.
 */
#include "mesh_vpn/userspace_gateway/dns.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipstack_bridge/tcp/captured_log.h"

namespace mesh_vpn::userspace_gateway::dns {
namespace userspace_gateway_dns_test {

using Bytes = std::vector<std::uint8_t>;

// A query for example.com: ID 0x1234, RD set, the given type, counts 1 question and `additional`.
Bytes query(std::uint16_t type, std::uint8_t flags_high = 0x01, std::uint8_t questions = 1) {
  // In the 12-byte header, byte 5 is the low half of the question count and byte 11 that of the
  // additional count. With two length-prefixed labels, the closing zero, type and class, a query
  // is 29 bytes long.
  Bytes q{0x12, 0x34, flags_high, 0x00, 0, questions, 0, 0, 0, 0, 0, 0};
  for (const char* label : {"example", "com"}) {
    q.push_back(static_cast<std::uint8_t>(std::string(label).size()));
    for (const char* c = label; *c; ++c) q.push_back(static_cast<std::uint8_t>(*c));
  }
  q.insert(q.end(), {0, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1});
  return q;
}

TEST(GatewayEmptyAaaa, AnAaaaQueryGetsItsQuestionBackWithoutAnyOtherSection) {
  Bytes with_edns = query(28);
  const std::size_t question_end = with_edns.size();
  with_edns[11] = 1;  // ARCOUNT 1: an OPT record follows
  with_edns.insert(with_edns.end(), {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0});
  auto answer = empty_aaaa_answer(with_edns);
  ASSERT_TRUE(answer);
  // Of the 40 bytes sent, the first 29 come back: the 11-byte OPT record is dropped and its count
  // with it.
  Bytes expected(with_edns.begin(), with_edns.begin() + static_cast<std::ptrdiff_t>(question_end));
  expected[2] = 0x81;  // QR, RD kept
  expected[3] = 0x80;  // RA, NOERROR
  expected[11] = 0;
  EXPECT_EQ(*answer, expected);

  Bytes no_recursion = query(28, 0x00);
  EXPECT_EQ(empty_aaaa_answer(no_recursion)->at(2), 0x80);
  // Opcode, AA, TC and Z of the query are not carried over.
  Bytes odd_flags = query(28, 0x7f);
  // Both flag bytes are now 0x7f. In the first, that leaves QR clear, so the message is still a
  // query; RD alone is kept from it, giving 0x80 + 0x01 = 0x81.
  odd_flags[3] = 0x7f;
  auto cleared = empty_aaaa_answer(odd_flags);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->at(2), 0x81);
  EXPECT_EQ(cleared->at(3), 0x80);
}

TEST(GatewayEmptyAaaa, ANameEndingInAPointerIsAnswered) {
  // The pointer 0xc00c leads to offset 12, where this very name starts, so following it would not
  // end. A pointer closes the name where it stands, and all 22 bytes come back.
  Bytes pointed{0x00, 0x07, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'w', 'w', 'w', 0xc0, 0x0c, 0, 28, 0, 1};
  auto answer = empty_aaaa_answer(pointed);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->size(), pointed.size());
}

TEST(GatewayEmptyAaaa, OtherMessagesGetNoAnswer) {
  // Label lengths stop at 63. A first byte of 70 has 01 in its top two bits, which marks neither a
  // label nor a pointer.
  Bytes long_label = query(28);
  long_label[12] = 70;
  Bytes cut_pointer{0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0};
  Bytes cut_label = query(28);
  cut_label.resize(16);
  // The name ends after byte 24, and one byte is left where type and class need four.
  Bytes no_type = query(28);
  no_type.resize(no_type.size() - 3);
  const std::pair<const char*, Bytes> cases[] = {
      {"an A query", query(1)},
      {"a response", query(28, 0x81)},
      {"two questions", query(28, 0x01, 2)},
      {"no question", query(28, 0x01, 0)},
      {"a label length of 70", long_label},
      {"a pointer cut short", cut_pointer},
      {"a label past the end", cut_label},
      {"no room for type and class", no_type},
      {"11 bytes", Bytes(11, 0)},
      {"nothing", Bytes{}},
  };
  for (const auto& [name, message] : cases) EXPECT_FALSE(empty_aaaa_answer(message)) << name;
}

std::vector<common::ip_network::IpAddress> addresses(std::initializer_list<const char*> texts) {
  std::vector<common::ip_network::IpAddress> out;
  for (const char* text : texts) out.push_back(boost::asio::ip::make_address(text));
  return out;
}

TEST(GatewayDnsServers, WithoutOverridesTheTwoPublicResolvers) {
  ipstack_bridge_test::CapturedLog log("mesh_vpn=info");
  EXPECT_EQ(configure_servers({}).value(), addresses({"1.1.1.1", "1.0.0.1"}));
  auto ready = log.named("userspace gateway DNS proxy ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(*ready[0].field("servers"), "[1.1.1.1, 1.0.0.1]");
}

TEST(GatewayDnsServers, OverridesInOrderWithoutRepeats) {
  ipstack_bridge_test::CapturedLog log("mesh_vpn=info");
  EXPECT_EQ(configure_servers(addresses({"9.9.9.9", "9.9.9.9", "2620:fe::fe"})).value(),
            addresses({"9.9.9.9", "2620:fe::fe"}));
  EXPECT_EQ(*log.named("host DNS override ready").at(0).field("servers"), "[9.9.9.9, 2620:fe::fe]");
  // These sit near the private IPv4 address refused in the next test, and show that the refusal
  // does not reach as far as either of them.
  EXPECT_TRUE(configure_servers(addresses({"10.77.1.1", "10.76.255.255"})));
}

TEST(GatewayDnsServers, TooManyOrUnusableOverridesAreRefused) {
  auto five = configure_servers(addresses({"9.9.9.1", "9.9.9.2", "9.9.9.3", "9.9.9.4", "9.9.9.5"}));
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error().text(), "configuration error: too many DNS server overrides");
  for (const char* bad : {"10.77.0.53", "224.0.0.251", "255.255.255.255", "0.0.0.0", "::", "ff02::fb",
                          "fd77:a7c1:5e3b::53", "fd77:a7c1:5e3b:0:ffff::1"}) {
    // A good address comes first, so one bad entry later in the list is enough to refuse the
    // whole.
    auto refused = configure_servers(addresses({"9.9.9.9", bad}));
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().kind(), VpnError::Kind::Config);
    EXPECT_EQ(refused.error().detail(), std::string("invalid userspace gateway DNS server: ") +
                                            boost::asio::ip::make_address(bad).to_string());
  }
}

}  // namespace userspace_gateway_dns_test
}  // namespace mesh_vpn::userspace_gateway::dns
