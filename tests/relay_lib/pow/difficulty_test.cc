#include "relay_lib/pow/difficulty.h"

#include <gtest/gtest.h>

namespace pow_difficulty_test {
using relay_lib::pow::difficulty::Difficulty;
namespace difficulty = relay_lib::pow::difficulty;

Difficulty normal() { return {.express = false, .t_cost = 2, .m_cost = 1024, .p_cost = 1, .n_bits = 16, .hash_len_chars = 32}; }
Difficulty express() { return {.express = true, .n_bits = 20, .hash_len_chars = 32}; }

const char* kT = "difficulty t_cost is outside the supported range";
const char* kP = "difficulty p_cost is outside the supported range";
const char* kM = "difficulty m_cost is outside the supported range";
const char* kN = "difficulty n_bits is outside the supported range";
const char* kH = "difficulty hash length is outside the supported range";
const char* kC = "difficulty compression parameters are unsupported";
const char* kFull = "express proof-of-work requires the full BLAKE3 output length";

TEST(Difficulty, ValidateRanges) {
  struct Case {
    Difficulty d;
    const char* error;  // nullptr: accepted
  };
  auto with = [](Difficulty d, auto change) {
    change(d);
    return d;
  };
  std::vector<Case> cases = {
      {normal(), nullptr},
      {with(normal(), [](auto& d) { d.t_cost = 0; }), kT},
      {with(normal(), [](auto& d) { d.t_cost = 10'001; }), kT},
      {with(normal(), [](auto& d) { d.t_cost = 1; }), nullptr},
      {with(normal(), [](auto& d) { d.t_cost = 10'000; }), nullptr},
      {with(normal(), [](auto& d) { d.p_cost = 0; }), kP},
      {with(normal(), [](auto& d) { d.p_cost = 13; }), kP},
      {with(normal(), [](auto& d) { d.p_cost = 4, d.m_cost = 31; }), kM},
      {with(normal(), [](auto& d) { d.p_cost = 4, d.m_cost = 32; }), nullptr},
      {with(normal(), [](auto& d) { d.m_cost = 32'769; }), kM},
      {with(normal(), [](auto& d) { d.n_bits = 0; }), kN},
      {with(normal(), [](auto& d) { d.n_bits = 17; }), kN},
      {with(normal(), [](auto& d) { d.hash_len_chars = 3; }), kH},
      {with(normal(), [](auto& d) { d.hash_len_chars = 4; }), nullptr},
      {with(normal(), [](auto& d) { d.hash_len_chars = 33; }), kH},
      {with(normal(), [](auto& d) { d.compression_level = 10; }), kC},
      {with(normal(), [](auto& d) { d.compression_type = 1; }), kC},
      // The first failing check decides.
      {with(normal(), [](auto& d) { d.t_cost = 0, d.n_bits = 0; }), kT},
      {express(), nullptr},
      {with(express(), [](auto& d) { d.n_bits = 17; }), nullptr},
      {with(express(), [](auto& d) { d.n_bits = 32; }), nullptr},
      {with(express(), [](auto& d) { d.n_bits = 33; }), kN},
      {with(express(), [](auto& d) { d.n_bits = 0; }), kN},
      {with(express(), [](auto& d) { d.hash_len_chars = 16; }), kFull},
      {with(express(), [](auto& d) { d.hash_len_chars = 3; }), kH},
      {with(express(), [](auto& d) { d.hash_len_chars = 33; }), kH},
      {with(express(), [](auto& d) { d.compression_level = 10; }), kC},
      {with(express(), [](auto& d) { d.compression_type = 1; }), kC},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto r = cases[i].d.validate();
    if (cases[i].error) {
      ASSERT_FALSE(r) << "case " << i;
      EXPECT_EQ(r.error(), cases[i].error) << "case " << i;
    } else {
      EXPECT_TRUE(r) << "case " << i << ": " << r.error();
    }
  }
}

TEST(Difficulty, WireFormRoundTripsAndIgnoresTrailingBytes) {
  Difficulty d{.express = false, .t_cost = 7, .m_cost = 0x00001000, .p_cost = 3, .n_bits = 9, .hash_len_chars = 20,
               .compression_level = 9, .compression_type = 0};
  auto bytes = d.wire_bytes();
  EXPECT_EQ(bytes, (difficulty::WireBytes{7, 0, 0, 0, 0x00, 0x10, 0, 0, 3, 9, 20, 9, 0}));
  std::vector<std::uint8_t> longer(bytes.begin(), bytes.end());
  longer.push_back(0xff);
  auto back = difficulty::from_block_bytes(longer, 0);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, d);

  auto e = express();
  auto eb = e.wire_bytes();
  EXPECT_EQ(difficulty::from_block_bytes(eb, 1).value(), e);
}

TEST(Difficulty, FromBlockBytesRefusals) {
  auto bytes = normal().wire_bytes();
  std::vector<std::uint8_t> twelve(bytes.begin(), bytes.begin() + 12);
  // The length is looked at before the express byte.
  EXPECT_EQ(difficulty::from_block_bytes(twelve, 2).error(), "Insufficient bytes for difficulty");
  EXPECT_EQ(difficulty::from_block_bytes(bytes, 2).error(), "unsupported proof-of-work mode");
  auto bad = normal();
  bad.n_bits = 17;
  EXPECT_EQ(difficulty::from_block_bytes(bad.wire_bytes(), 0).error(), kN);
  // The same bytes are a valid express difficulty only with the full output length.
  EXPECT_TRUE(difficulty::from_block_bytes(bad.wire_bytes(), 1));
}

TEST(Difficulty, ExpectedWorkAndMode) {
  EXPECT_EQ(normal().expected_work(), 134'217'728.0);
  EXPECT_EQ(express().expected_work(), 1'048'576.0);
  Difficulty huge{.express = false, .t_cost = 0xffffffff, .m_cost = 0xffffffff, .n_bits = 200};
  EXPECT_EQ(huge.expected_work(), 340282366920938463463374607431768211455.0);
  EXPECT_EQ(difficulty::express_from_mode(0).value(), false);
  EXPECT_EQ(difficulty::express_from_mode(1).value(), true);
  EXPECT_EQ(difficulty::express_from_mode(2).error(), "unsupported proof-of-work mode");
}

}  // namespace pow_difficulty_test
