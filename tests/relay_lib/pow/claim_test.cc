#include <gtest/gtest.h>

#include "relay_lib/pow/hashing.h"
#include "relay_lib/pow/policy.h"

namespace pow_claim_test {
namespace policy = relay_lib::pow::policy;
using relay_lib::pow::difficulty::Difficulty;
using Kind = policy::PowClaimError::Kind;

Difficulty normal(std::uint8_t n_bits, std::uint32_t t_cost, std::uint32_t m_cost, std::uint8_t hash_len = 16) {
  return {.t_cost = t_cost, .m_cost = m_cost, .p_cost = 1, .n_bits = n_bits, .hash_len_chars = hash_len};
}
Difficulty express(std::uint8_t n_bits) { return {.express = true, .n_bits = n_bits, .hash_len_chars = 32}; }

// The gate decides from the declared numbers alone: nothing is hashed, whatever the claim.
TEST(PowClaim, GateComparesTheClaimWithTheRequirementWithoutHashing) {
  struct Case {
    const char* what;
    Difficulty claimed, required;
    std::optional<Kind> result;
    std::string text = {};
  };
  const Case cases[] = {
      {"the requirement itself", normal(4, 2, 64), normal(4, 2, 64), std::nullopt},
      {"more work than required", normal(8, 16, 64), normal(4, 2, 64), std::nullopt},
      {"invalid claim", normal(4, 0, 64), normal(4, 2, 64), Kind::InvalidClaim,
       "invalid claimed proof-of-work difficulty: difficulty t_cost is outside the supported range"},
      {"express against normal", express(32), normal(1, 1, 8), Kind::ModeMismatch, "proof-of-work mode differs from the required policy"},
      {"normal against express", normal(16, 10, 64), express(4), Kind::ModeMismatch},
      {"shorter hash", normal(4, 2, 64, 8), normal(4, 2, 64, 16), Kind::HashLengthBelowMinimum,
       "claimed proof-of-work hash length 8 is below required 16"},
      // 2^4 × 2 × 32 = 1,024 against 2^4 × 2 × 64 = 2,048.
      {"less work", normal(4, 2, 32), normal(4, 2, 64), Kind::WorkBelowMinimum, "claimed proof-of-work 1024 is below required 2048"},
      {"fewer express bits", express(7), express(8), Kind::WorkBelowMinimum, "claimed proof-of-work 128 is below required 256"},
      // The most expensive valid claim: one Argon2 evaluation of 10,000 passes over 32 MiB.
      {"cost above the ceiling", normal(16, 10'000, 32'768), normal(1, 1, 8), Kind::CostAboveCeiling,
       "claimed proof-of-work cost 327680000 is above the ceiling 1048576"},
      {"cost at the ceiling", normal(16, 32, 32'768), normal(1, 1, 8), std::nullopt},
      {"express bits cost one hash", express(32), express(1), std::nullopt},
  };
  auto before = relay_lib::pow::hashing::argon2_evaluations();
  for (const auto& c : cases) {
    auto r = policy::check_claim(c.claimed, c.required);
    EXPECT_EQ(r ? std::nullopt : std::optional(r.error().kind), c.result) << c.what;
    if (!r && !c.text.empty()) {
      EXPECT_EQ(r.error().text(), c.text) << c.what;
    }
  }
  EXPECT_EQ(relay_lib::pow::hashing::argon2_evaluations(), before);

  // The ceiling is the receiver's setting.
  auto tight = policy::check_claim(normal(4, 2, 64), normal(4, 2, 64), {.max_declared_cost = 127});
  ASSERT_FALSE(tight);
  EXPECT_EQ(tight.error().debug(), "CostAboveCeiling { claimed: 128, ceiling: 127 }");
  EXPECT_TRUE(policy::check_claim(normal(4, 2, 64), normal(4, 2, 64), {.max_declared_cost = 128}));
}

}  // namespace pow_claim_test
