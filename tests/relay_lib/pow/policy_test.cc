// The command difficulty policy at run time: what a command requires, what an outgoing message is
// mined at and whether a received claim suffices, over the compiled-in rules and hand-made ones;
// and the comparison of two difficulties by their work.
#include "relay_lib/pow/policy.h"

#include <gtest/gtest.h>

#include "common/result.h"
#include "relay_lib/config/network_config.h"
#include "relay_lib/pow/hashing.h"

namespace pow_policy_test {
namespace policy = relay_lib::pow::policy;
using relay_lib::pow::difficulty::Difficulty;
using Kind = policy::PowClaimError::Kind;
using policy::DifficultyRule;
using policy::Role;

Difficulty normal(std::uint8_t n_bits, std::uint32_t t_cost, std::uint32_t m_cost, std::uint8_t hash_len = 32,
                  std::uint8_t p_cost = 1) {
  return {.t_cost = t_cost, .m_cost = m_cost, .p_cost = p_cost, .n_bits = n_bits, .hash_len_chars = hash_len};
}
Difficulty express(std::uint8_t n_bits, std::uint8_t hash_len = 32) {
  return {.express = true, .t_cost = 1, .m_cost = 8, .p_cost = 1, .n_bits = n_bits, .hash_len_chars = hash_len};
}

policy::PowPolicy compiled_in() {
  auto config = relay_lib::config::NetworkConfig::from_toml(relay_lib::config::EMBEDDED_CIRCUIT_CONFIGURATION);
  return policy::PowPolicy::build(config.value().difficulty).value();
}

policy::PowPolicy with_rules(std::map<std::string, DifficultyRule> rules, Difficulty client = normal(16, 1, 8)) {
  return policy::PowPolicy::build({.relay_handshake = normal(8, 1, 8), .client_handshake = client, .cmd_difficulty = rules})
      .value();
}

TEST(CommandDifficulty, RequiredDifficultyOfTheCompiledInRules) {
  auto p = compiled_in();
  auto config = relay_lib::config::NetworkConfig::from_toml(relay_lib::config::EMBEDDED_CIRCUIT_CONFIGURATION).value();
  const auto& rules = *config.difficulty.cmd_difficulty;
  EXPECT_EQ(p.required_difficulty(22, std::nullopt).value(), rules.at("22").fixed);
  EXPECT_EQ(p.required_difficulty(24, std::nullopt).value(), rules.at("24").fixed);
  // "None" and no rule at all: the least express difficulty, hash length 32.
  EXPECT_EQ(p.required_difficulty(23, std::nullopt).value(), express(1));
  EXPECT_EQ(p.required_difficulty(policy::kBandwidthAssignmentCommand, std::nullopt).value(), express(1));
  EXPECT_EQ(p.required_difficulty(1, Role::Client).value(), config.difficulty.client_handshake);
  EXPECT_EQ(p.required_difficulty(1, Role::Relay).value(), config.difficulty.relay_handshake);
  EXPECT_EQ(p.required_difficulty(1, std::nullopt).error().kind, Kind::HandshakeRoleRequired);
}

TEST(CommandDifficulty, RulesCombineWithTheHandshakePresetAndAreNormalised) {
  struct Case {
    const char* what;
    std::map<std::string, DifficultyRule> rules;
    std::uint16_t command;
    std::optional<Role> role;
    std::optional<Difficulty> dynamic;
    common::Result<Difficulty, std::string> result;
  };
  const auto fixed = [](Difficulty d) { return DifficultyRule{DifficultyRule::Kind::Fixed, d}; };
  const DifficultyRule dynamic_rule{DifficultyRule::Kind::Dynamic, {}};
  const Case cases[] = {
      // A rule for the handshake command is combined with the preset, never put in its place.
      {"weaker rule for 1", {{"1", fixed(normal(4, 1, 8))}}, 1, Role::Client, std::nullopt, normal(16, 1, 8)},
      {"stronger rule for 1", {{"1", fixed(normal(16, 2, 8))}}, 1, Role::Client, std::nullopt, normal(16, 2, 8)},
      {"rule for 1 in the other mode", {{"1", fixed(express(8))}}, 1, Role::Client, std::nullopt,
       std::unexpected("proof-of-work mode differs from the required policy")},
      {"no role, whatever the rules", {{"1", fixed(normal(4, 1, 8))}}, 1, std::nullopt, std::nullopt,
       std::unexpected("handshake role is required for the handshake command")},
      {"dynamic rule without an offer", {{"37", dynamic_rule}}, 37, std::nullopt, std::nullopt, express(1)},
      {"dynamic rule with an offer", {{"37", dynamic_rule}}, 37, std::nullopt, express(12), express(12)},
      {"dynamic offer invalid", {{"37", dynamic_rule}}, 37, std::nullopt, express(40),
       std::unexpected("invalid configured proof-of-work policy: command 37 dynamic difficulty is invalid: difficulty n_bits "
                       "is outside the supported range")},
      {"offer ignored without a dynamic rule", {}, 37, std::nullopt, express(12), express(1)},
      // Normalised: hash length at least 32; at most the mode's least work gives the least costs.
      {"short hash raised", {{"30", fixed(normal(4, 2, 64, 8))}}, 30, std::nullopt, std::nullopt, normal(4, 2, 64)},
      // 2 × 1 × 12 = 24 is above the least normal work of 16: kept, its hash raised.
      {"just above the least work", {{"30", fixed(normal(1, 1, 12, 16))}}, 30, std::nullopt, std::nullopt,
       normal(1, 1, 12, 32)},
  };
  for (const auto& c : cases) {
    auto p = with_rules(c.rules);
    auto r = p.required_difficulty(c.command, c.role, c.dynamic);
    if (c.result) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().text();
      EXPECT_EQ(*r, *c.result) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().text(), c.result.error()) << c.what;
    }
  }
  // Work of exactly 16 (2 × 1 × 8) is not above the least: the least costs, compression and bits.
  auto p = with_rules({{"30", fixed({.t_cost = 1, .m_cost = 8, .p_cost = 1, .n_bits = 1, .hash_len_chars = 16,
                                     .compression_level = 9})}});
  EXPECT_EQ(p.required_difficulty(30, std::nullopt).value(), policy::minimum_difficulty(false));
}

TEST(CommandDifficulty, SendingDifficultyRaisesTheRequirementToTheBase) {
  auto p = compiled_in();
  const Difficulty floor = express(1);
  // The handshake: the configured Argon2 preset is mined unchanged over an express floor.
  auto config = relay_lib::config::NetworkConfig::from_toml(relay_lib::config::EMBEDDED_CIRCUIT_CONFIGURATION).value();
  EXPECT_EQ(p.sending_difficulty(1, Role::Client, std::nullopt, floor).value(), config.difficulty.client_handshake);
  // Same mode: the one with more work; a tie keeps the base.
  EXPECT_EQ(p.sending_difficulty(23, std::nullopt, std::nullopt, express(9)).value(), express(9));
  auto tie = with_rules({{"30", {DifficultyRule::Kind::Fixed, normal(8, 2, 16)}}});
  EXPECT_EQ(tie.sending_difficulty(30, std::nullopt, std::nullopt, normal(9, 1, 16, 32, 2)).value(),
            normal(9, 1, 16, 32, 2));
  EXPECT_EQ(tie.sending_difficulty(30, std::nullopt, std::nullopt, normal(4, 1, 8)).value(), normal(8, 2, 16));
  auto invalid = p.sending_difficulty(23, std::nullopt, std::nullopt, express(0));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text(), "invalid claimed proof-of-work difficulty: difficulty n_bits is outside the supported range");
  EXPECT_EQ(p.sending_difficulty(1, std::nullopt, std::nullopt, floor).error().kind, Kind::HandshakeRoleRequired);
}

TEST(CommandDifficulty, ClaimCheckAgainstTheCommandWithoutHashing) {
  auto p = compiled_in();
  const auto before = relay_lib::pow::hashing::argon2_evaluations();
  EXPECT_TRUE(p.check_claim(express(1), 20, std::nullopt));
  EXPECT_EQ(p.check_claim(normal(16, 1, 8), 20, std::nullopt).error().kind, Kind::ModeMismatch);
  // More work does not make up for a shorter hash.
  auto shorter = p.check_claim(normal(16, 4, 64, 16), 22, std::nullopt);
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().text(), "claimed proof-of-work hash length 16 is below required 32");
  EXPECT_EQ(p.check_claim(normal(15, 1, 8), 22, std::nullopt).error().text(),
            "claimed proof-of-work 262144 is below required 524288");
  EXPECT_EQ(p.check_claim(express(0), 20, std::nullopt).error().kind, Kind::InvalidClaim);
  EXPECT_EQ(p.check_claim(express(4), 1, std::nullopt).error().kind, Kind::HandshakeRoleRequired);
  // The one gate bounds the cost as well.
  EXPECT_EQ(p.check_claim(normal(16, 10'000, 32'768), 22, std::nullopt).error().kind, Kind::CostAboveCeiling);
  EXPECT_EQ(relay_lib::pow::hashing::argon2_evaluations(), before);
}

TEST(CombineDifficulties, StrongerByWorkWithTheLongerHash) {
  struct Case {
    const char* what;
    Difficulty first, second;
    std::optional<Difficulty> result;  // none: ModeMismatch
  };
  Difficulty saturated_a = normal(200, 4, 8);  // not validated: works saturate at 2^128 - 1
  Difficulty saturated_b = normal(255, 9, 9, 16);
  const Case cases[] = {
      {"express against normal", express(30), normal(1, 1, 8), std::nullopt},
      {"normal against express", normal(16, 100, 100), express(1), std::nullopt},
      // 2^8 × 2 × 16 = 8,192 = 2^10 × 1 × 8: the first, even with a larger p_cost second.
      {"work tie keeps the first", normal(8, 2, 16), normal(10, 1, 8, 32, 4), normal(8, 2, 16)},
      {"more work wins", normal(8, 2, 16), normal(11, 1, 8), normal(11, 1, 8)},
      {"express compares bits only", express(9), {.express = true, .t_cost = 99, .m_cost = 999, .n_bits = 8, .hash_len_chars = 32},
       express(9)},
      {"longer hash kept", normal(4, 1, 8, 32), normal(12, 1, 8, 16), normal(12, 1, 8, 32)},
      {"both saturated", saturated_a, saturated_b, saturated_a},
  };
  for (const auto& c : cases) {
    auto r = policy::combine(c.first, c.second);
    if (!c.result) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().text(), "proof-of-work mode differs from the required policy") << c.what;
      continue;
    }
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(*r, *c.result) << c.what;
  }
}

}  // namespace pow_policy_test
