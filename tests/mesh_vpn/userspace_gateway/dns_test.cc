#include "mesh_vpn/userspace_gateway/dns.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mesh_vpn::userspace_gateway::dns {
namespace userspace_gateway_dns_test {

using Bytes = std::vector<std::uint8_t>;

// A query for example.com: ID 0x1234, RD set, the given type, counts 1 question and `additional`.
Bytes query(std::uint16_t type, std::uint8_t flags_high = 0x01, std::uint8_t questions = 1) {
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
  Bytes expected(with_edns.begin(), with_edns.begin() + static_cast<std::ptrdiff_t>(question_end));
  expected[2] = 0x81;  // QR, RD kept
  expected[3] = 0x80;  // RA, NOERROR
  expected[11] = 0;
  EXPECT_EQ(*answer, expected);

  Bytes no_recursion = query(28, 0x00);
  EXPECT_EQ(empty_aaaa_answer(no_recursion)->at(2), 0x80);
  // Opcode, AA, TC and Z of the query are not carried over.
  Bytes odd_flags = query(28, 0x7f);
  odd_flags[3] = 0x7f;
  auto cleared = empty_aaaa_answer(odd_flags);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->at(2), 0x81);
  EXPECT_EQ(cleared->at(3), 0x80);
}

TEST(GatewayEmptyAaaa, ANameEndingInAPointerIsAnswered) {
  Bytes pointed{0x00, 0x07, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'w', 'w', 'w', 0xc0, 0x0c, 0, 28, 0, 1};
  auto answer = empty_aaaa_answer(pointed);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->size(), pointed.size());
}

TEST(GatewayEmptyAaaa, OtherMessagesGetNoAnswer) {
  Bytes long_label = query(28);
  long_label[12] = 70;
  Bytes cut_pointer{0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0};
  Bytes cut_label = query(28);
  cut_label.resize(16);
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

}  // namespace userspace_gateway_dns_test
}  // namespace mesh_vpn::userspace_gateway::dns
