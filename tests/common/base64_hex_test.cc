/*
 * Checks the base64 and hex codecs against fixed vectors, with refusals tested as closely as
 * successes. The base64 forms that write into a caller's buffer are compared with the allocating
 * ones over a grid of inputs, configurations and sizes, so they rest on the vector tests for their
 * correctness.
 */
#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/hex.h"

namespace common_base64_hex_test {
namespace b64 = common::base64;

TEST(Base64, Rfc4648VectorsInEveryForm) {
  struct Case {
    std::string_view plain, padded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (auto c : cases) {
    // Without a '=' find gives npos and substr keeps the whole text: "Zg==" becomes "Zg", "Zm9v"
    // stays.
    std::string unpadded(c.padded.substr(0, c.padded.find('=')));
    EXPECT_EQ(b64::encode(c.plain, b64::kStandard), c.padded);
    EXPECT_EQ(b64::encode(c.plain, b64::kStandardNoPad), unpadded);
    auto back = b64::decode(c.padded, b64::kStandard);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(std::string(back->begin(), back->end()), c.plain);
    auto back2 = b64::decode(unpadded, b64::kStandardNoPad);
    ASSERT_TRUE(back2);
    EXPECT_EQ(std::string(back2->begin(), back2->end()), c.plain);
  }
}

TEST(Base64, AlphabetsAndStrictness) {
  // These 24 bits split into the sextets 62, 63, 62, 63, the two values on which the alphabets
  // differ.
  const std::uint8_t bytes[] = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(b64::encode(bytes, b64::kStandard), "+/+/");
  EXPECT_EQ(b64::encode(bytes, b64::kUrlSafe), "-_-_");
  EXPECT_FALSE(b64::decode("+/+/", b64::kUrlSafe));
  EXPECT_FALSE(b64::decode("-_-_", b64::kStandard));
  EXPECT_EQ(b64::decode("Zm9v=", b64::kStandardNoPad).error(), "Invalid padding");
  // Five symbols leave one over after a group of four, and its six bits cannot fill a byte.
  EXPECT_EQ(b64::decode("Zm9vY", b64::kStandardNoPad).error(), "Invalid input length.");
  // 'h' is 33, binary 100001; one byte takes only its top two bits, so the low four must be zero,
  // as in 'g' (32).
  EXPECT_EQ(b64::decode("Zh", b64::kStandardNoPad).error(), "Invalid last symbol 104, offset 1.");  // leftover bits
  EXPECT_EQ(b64::decode("Zm=v", b64::kStandard).error(), "Invalid symbol 61, offset 2.");
  EXPECT_EQ(b64::decode("Zg", b64::kStandard).error(), "Invalid padding");
}

// The fixed-size forms give what the allocating ones give, or refuse exactly where they fail or
// where the length differs.
TEST(Base64, FixedSizeFormsAgreeWithTheAllocatingOnes) {
  const std::string_view texts[] = {"",     "Zg==", "Zg",   "Zm8",  "Zm9v", "Zm9vYg", "Zh",  "Zm9vY",
                                    "Zm9v=", "Zm=v", "-_-_", "+/+/", "Zm9vYmFy", "Zm9vYmE=", "Zg=", "\xff\xff"};
  const b64::Config configs[] = {b64::kStandard, b64::kStandardNoPad, b64::kUrlSafe, b64::kUrlSafeNoPad};
  for (auto config : configs)
    for (auto text : texts) {
      auto expected = b64::decode(text, config);
      // The longest text decodes to 6 bytes, so size 7 is too large for each of them.
      for (std::size_t size = 0; size <= 7; ++size) {
        std::vector<std::uint8_t> out(size, 0xee);
        const bool ok = b64::decode_into(text, config, out);
        // The && keeps size() from being read when the decode failed.
        EXPECT_EQ(ok, expected && expected->size() == size) << text << " size " << size;
        if (ok) {
          EXPECT_EQ(out, *expected) << text;
        }
      }
    }
  // Lengths 0 to 33 meet each remainder modulo 3, hence each form of the final group.
  for (auto config : configs)
    for (std::size_t n = 0; n <= 33; ++n) {
      std::vector<std::uint8_t> bytes(n);
      // The cast wraps modulo 256: 250, 31, 68 and so on.
      for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 250);
      // '?' is in neither alphabet, so a position left unwritten shows up in the comparison.
      std::string text(b64::encoded_size(n, config), '?');
      b64::encode_into(bytes, config, text);
      EXPECT_EQ(text, b64::encode(bytes, config)) << n;
    }
}

TEST(Hex, EncodeAndDecode) {
  const std::uint8_t bytes[] = {0x00, 0xab, 0xff};
  EXPECT_EQ(common::hex::encode(bytes), "00abff");
  EXPECT_EQ(common::hex::encode({}), "");
  // Both letter cases are accepted on input, while encode writes lower case.
  EXPECT_EQ(common::hex::decode("00ABff"), std::vector<std::uint8_t>({0x00, 0xab, 0xff}));
  EXPECT_FALSE(common::hex::decode("abc"));
  EXPECT_FALSE(common::hex::decode("zz"));
}

TEST(Hex, DigitValueAtTheEdgesOfEachRange) {
  // The refused characters are the ASCII neighbours of the three ranges, plus the extremes; '\xff'
  // is negative where char is signed.
  const std::pair<char, std::optional<std::uint8_t>> cases[] = {
      {'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
      {'/', std::nullopt}, {':', std::nullopt}, {'`', std::nullopt}, {'g', std::nullopt},
      {'@', std::nullopt}, {'G', std::nullopt}, {'\0', std::nullopt}, {'\xff', std::nullopt},
  };
  for (const auto& [c, value] : cases) EXPECT_EQ(common::hex::digit_value(c), value) << static_cast<int>(c);
}

}  // namespace common_base64_hex_test
