#include "common/siphash.h"

#include <numeric>
#include <vector>

#include <gtest/gtest.h>

namespace common_siphash_test {

// Outputs of an independent SipHash-1-3 (the interpreter's string hash of Python 3.11, run with
// PYTHONHASHSEED 0, which keys it with zeros, and 1, whose key is the second one below) over the
// bytes 0, 1, 2, ... of each length: empty, one byte, a short tail, one word, a word and a tail,
// eight words.
TEST(SipHash13, MatchesAnIndependentImplementationOverTailsAndWords) {
  struct Case {
    common::siphash::Key key;
    std::size_t length;
    std::uint64_t expected;
  };
  const common::siphash::Key zero{0, 0};
  const common::siphash::Key seeded{0xaed66ce184be2329ULL, 0xebe9bbf1f1499052ULL};
  const Case cases[] = {
      {zero, 1, 4644417185603328019ULL},    {zero, 7, 3389392686435873370ULL},   {zero, 8, 16921169381604339434ULL},
      {zero, 15, 17514137373579004394ULL},  {zero, 64, 8493894268803903686ULL},  {seeded, 1, 15433848885072367219ULL},
      {seeded, 7, 18236736804435172831ULL}, {seeded, 8, 13886132150625426689ULL}, {seeded, 15, 18052565166098840147ULL},
      {seeded, 64, 9107487285963087304ULL},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> input(c.length);
    if (c.length == 1) input[0] = 'a';  // the one-byte case hashed b"a"
    else std::iota(input.begin(), input.end(), std::uint8_t{0});
    EXPECT_EQ(common::siphash::hash13(c.key, input), c.expected) << "length " << c.length;
  }
}

TEST(SipHash13, EveryHasherDrawsItsOwnKey) {
  common::siphash::Hasher a, b;
  std::string id = "the same circuit id";
  EXPECT_NE(a(id), b(id));
  EXPECT_EQ(a(id), a(std::string_view(id)));  // owned and borrowed keys hash alike
}

}  // namespace common_siphash_test
