/*
 * Checks the variable-length integers of QUIC in both directions, with known vectors, the edges of
 * each size and input that ends early. Decoding and range checks report failure as a result, while
 * encoding an oversized value stops the process.
 */
#include "quic/core/varint.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace core_varint_test {

using namespace quic::core;
using quic_test::unhex;

TEST(VarInt, RfcAppendixVectorsDecodeAndEncode) {
  struct Case {
    const char* hex;
    std::uint64_t value;
    // False for values written longer than needed: "4025" is two bytes holding 37, which the
    // encoder would write as "25", so only decoding is checked.
    bool minimal;
  } cases[] = {
      {"c2197c5eff14e88c", 151288809941952652ull, true},
      {"9d7f3e7d", 494878333, true},
      {"7bbd", 15293, true},
      {"25", 37, true},
      {"4025", 37, false},
      {"4005", 5, false},
  };
  for (const auto& c : cases) {
    auto in = unhex(c.hex);
    Reader r(in);
    auto v = varint::read(r);
    ASSERT_TRUE(v) << c.hex;
    EXPECT_EQ(*v, c.value) << c.hex;
    EXPECT_TRUE(r.empty());
    if (c.minimal) {
      std::vector<std::uint8_t> out;
      varint::encode(c.value, out);
      EXPECT_EQ(quic_test::hex(out), c.hex);
    }
  }
}

TEST(VarInt, SizesBoundsAndTruncation) {
  // The sizes leave 6, 14, 30 and 62 bits for the value, so 63 fits one byte and 64 needs two.
  const std::pair<std::uint64_t, std::size_t> sizes[] = {
      {63, 1}, {64, 2}, {16383, 2}, {16384, 4}, {(1ull << 30) - 1, 4}, {1ull << 30, 8}, {VarInt::kMax, 8}};
  for (auto [value, size] : sizes) {
    std::vector<std::uint8_t> out;
    varint::encode(value, out);
    EXPECT_EQ(out.size(), size) << value;
    EXPECT_EQ(VarInt::from_u64(value)->size(), size);
    Reader r(out);
    EXPECT_EQ(varint::read(r).value(), value);
  }
  EXPECT_EQ(VarInt::from_u64(1ull << 62).error(), VarIntBoundsExceeded{});
  EXPECT_EQ(VarInt::from_u64(VarInt::kMax)->value(), VarInt::kMax);

  // The leading bits 11 announce eight bytes, but only four follow.
  auto truncated = unhex("c2197c5e");
  Reader r(truncated);
  EXPECT_EQ(varint::read(r).error(), UnexpectedEnd{});
  std::vector<std::uint8_t> empty;
  Reader e(empty);
  EXPECT_FALSE(varint::read(e));
  EXPECT_EQ(debug_string(UnexpectedEnd{}), "UnexpectedEnd");
  EXPECT_EQ(debug_string(VarIntBoundsExceeded{}), "VarIntBoundsExceeded");
}

TEST(VarIntDeathTest, EncodingAValueAboveTheMaximumStops) {
  std::vector<std::uint8_t> out;
  // encode has no error to return, so callers must check the range first, as from_u64 does.
  EXPECT_DEATH(varint::encode(1ull << 62, out), "internal error: entered unreachable code: malformed VarInt");
}

}  // namespace core_varint_test
