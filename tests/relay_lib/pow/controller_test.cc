#include "relay_lib/pow/controller.h"

#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "relay_lib/pow/policy.h"
#include "relay_lib/schema/bandwidth_assignment.h"

namespace pow_controller_test {

using relay_lib::pow::controller::argon2_template;
using relay_lib::pow::controller::default_difficulty;
using relay_lib::pow::controller::DifficultyController;
using relay_lib::pow::difficulty::Difficulty;

Difficulty argon2(std::uint32_t t, std::uint32_t m, std::uint8_t p, std::uint8_t n) {
  return {.express = false, .t_cost = t, .m_cost = m, .p_cost = p, .n_bits = n, .hash_len_chars = 32,
          .compression_level = 9, .compression_type = 0};
}
Difficulty express(std::uint8_t n) {
  Difficulty d = default_difficulty();
  d.n_bits = n;
  return d;
}

TEST(DifficultyController, TargetForScalesThePolicyByWorkQuanta) {
  struct Case {
    const char* name;
    Difficulty requested, policy;
    std::uint32_t quantum;
    std::uint64_t bytes;
    Difficulty expected;
  };
  const Difficulty light = argon2(1, 8, 1, 1);  // work 16
  const Case cases[] = {
      {"express, two quanta add a bit", express(1), express(8), 16'384, 16'385, express(9)},
      {"express, one byte is one quantum", express(1), express(8), 16'384, 16'384, express(8)},
      {"express, no bytes count as one", express(1), express(8), 16'384, 0, express(8)},
      {"express, capped at 32 bits", express(1), express(30), 1, 1'000'000'000, express(32)},
      {"express, a heavier request holds", express(20), express(8), 16'384, 1, express(20)},
      {"express, the request raises only to itself", express(9), express(8), 1, 4, express(10)},
      {"express, 128 bits and more", express(1), express(200), 1, 1, express(32)},
      {"argon2, one quantum, lighter request", light, argon2(1, 8, 1, 8), 16'384, 100, argon2(2, 128, 1, 3)},
      {"argon2, an express request gets the search", express(32), argon2(1, 8, 1, 8), 16'384, 100, argon2(2, 128, 1, 3)},
      {"argon2, an equal request wins", argon2(1, 256, 1, 3), argon2(1, 8, 1, 8), 16'384, 100, argon2(1, 256, 1, 3)},
      {"argon2, a heavier request wins", argon2(4, 1024, 1, 8), argon2(1, 8, 1, 8), 16'384, 100, argon2(4, 1024, 1, 8)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DifficultyController::target_for(c.requested, c.policy, c.quantum, c.bytes), c.expected) << c.name;
  }
  EXPECT_EQ(DifficultyController::target_for(light, argon2(1, 8, 1, 8), 16'384, 100).work(), 2'048u);
}

TEST(DifficultyController, MaximumDifficultySaturatesItsCostWindow) {
  const Difficulty& max = DifficultyController::maximum_difficulty();
  EXPECT_EQ(max, argon2(10'000, 32'768, 4, 13));
  EXPECT_EQ(relay_lib::pow::difficulty::work_text(max.work()), "2684354560000");
  EXPECT_EQ(&max, &DifficultyController::maximum_difficulty());  // computed once
  EXPECT_EQ(max, relay_lib::pow::policy::kMaximumAssignment);  // the value the assignment check reads
  EXPECT_EQ(DifficultyController::difficulty_for_work(1.0, argon2_template()), argon2(1, 8, 1, 1));
  EXPECT_EQ(DifficultyController::difficulty_for_work(0.25, argon2_template()), argon2(1, 8, 1, 1));
  EXPECT_EQ(DifficultyController::difficulty_for_work(std::nan(""), argon2_template()), argon2(1, 8, 1, 1));
  EXPECT_EQ(DifficultyController::difficulty_for_work(4.0, express(3)), express(5));
  EXPECT_EQ(DifficultyController::difficulty_for_work(1e300, express(3)), express(32));
}

// Whatever the multiplier, the search stays inside the parameters a relay accepts.
TEST(DifficultyController, SearchStaysWithinTheValidRanges) {
  std::mt19937_64 rng(40);
  std::uniform_real_distribution<double> exponent(-3.0, 60.0);
  for (int i = 0; i < 2'000; ++i) {
    double multiplier = std::pow(2.0, exponent(rng));
    Difficulty d = DifficultyController::difficulty_for_work(multiplier, argon2_template());
    ASSERT_GE(d.m_cost, 8u * d.p_cost) << multiplier;
    ASSERT_LE(d.m_cost, 32'768u) << multiplier;
    ASSERT_GE(d.t_cost, 1u) << multiplier;
    ASSERT_LE(d.t_cost, 10'000u) << multiplier;
    ASSERT_EQ(d.compression_level, 9) << multiplier;
    ASSERT_TRUE(d.validate()) << multiplier << ": " << d.validate().error();
  }
}

TEST(DifficultyController, StoreKeepsOnePolicyPerRelay) {
  DifficultyController store;
  EXPECT_EQ(store.relay_policy("r"), default_difficulty());
  ASSERT_TRUE(store.set_relay_policy("r", argon2(2, 64, 1, 4), 100));
  ASSERT_TRUE(store.set_relay_policy("r", express(7), 100));
  EXPECT_EQ(store.relay_policy("r"), express(7));
  EXPECT_EQ(store.set_relay_policy("s", express(7), 0).error(), "relay work quantum must be greater than zero");
  EXPECT_EQ(store.set_relay_policy("s", express(40), 1).error(), "difficulty n_bits is outside the supported range");
  EXPECT_EQ(store.relay_policy("s"), default_difficulty());
  store.remove_relay_policy("r");
  store.remove_relay_policy("never");
  EXPECT_EQ(store.relay_policy("r"), default_difficulty());

  // Writers and readers at the same moment.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 500; ++i) {
        (void)store.set_relay_policy("r", express(static_cast<std::uint8_t>(1 + (i + t) % 32)), 1);
        (void)store.relay_policy("r");
        if (i % 7 == 0) store.remove_relay_policy("r");
      }
    });
  for (auto& t : threads) t.join();
}

namespace ba = relay_lib::schema::bandwidth_assignment;
using Kind = relay_lib::schema::bandwidth_assignment::BandwidthPolicyError::Kind;

TEST(BandwidthAssignmentCheck, FirstFailureInItsOrder) {
  ba::Assignment valid{.difficulty = express(8), .total_bytes_per_second = 100, .upload_bytes_per_second = 60,
                       .download_bytes_per_second = 40, .generation = 1, .valid_for_milliseconds = 30'000,
                       .work_quantum_bytes = 16'384, .note = 0, .custom_mbps = 0, .cooperative_pacing = true};
  struct Case {
    const char* name;
    void (*change)(ba::Assignment&);
    std::optional<Kind> kind;
    const char* text;
  };
  const Case cases[] = {
      {"valid", [](ba::Assignment&) {}, std::nullopt, ""},
      {"rates that do not add up", [](ba::Assignment& a) { a.total_bytes_per_second = 101; }, Kind::InvalidAdvertisement,
       "advertised client bandwidth must be greater than zero"},
      {"rates that overflow",
       [](ba::Assignment& a) {
         a.upload_bytes_per_second = std::numeric_limits<std::uint64_t>::max();
         a.total_bytes_per_second = 39;
       },
       Kind::InvalidAdvertisement, "advertised client bandwidth must be greater than zero"},
      {"rates without cooperative pacing are free",
       [](ba::Assignment& a) {
         a.cooperative_pacing = false;
         a.total_bytes_per_second = 7;
       },
       std::nullopt, ""},
      {"no duration", [](ba::Assignment& a) { a.valid_for_milliseconds = 0; }, Kind::InvalidAdvertisement,
       "advertised client bandwidth must be greater than zero"},
      {"no quantum", [](ba::Assignment& a) { a.work_quantum_bytes = 0; }, Kind::InvalidAdvertisement,
       "advertised client bandwidth must be greater than zero"},
      {"short hash before the rates",
       [](ba::Assignment& a) {
         a.difficulty = argon2(1, 8, 1, 1);
         a.difficulty.hash_len_chars = 3;
         a.work_quantum_bytes = 0;
       },
       Kind::InvalidDifficulty, "invalid proof-of-work difficulty: difficulty hash length is outside the supported range"},
      {"above the maximum", [](ba::Assignment& a) { a.difficulty = argon2(10'000, 32'768, 4, 14); },
       Kind::AssignmentAboveMaximum, "bandwidth assignment work 5368709120000 exceeds the maximum scaled work 2684354560000"},
      {"the maximum itself is more than this host mines", [](ba::Assignment& a) { a.difficulty = argon2(10'000, 32'768, 4, 13); },
       Kind::InvalidDifficulty, "invalid proof-of-work difficulty: proof-of-work difficulty exceeds the host's mining limit"},
      {"one step past the mining limit", [](ba::Assignment& a) { a.difficulty = argon2(33, 32'768, 4, 1); },
       Kind::InvalidDifficulty, "invalid proof-of-work difficulty: proof-of-work difficulty exceeds the host's mining limit"},
      {"at the mining limit", [](ba::Assignment& a) { a.difficulty = argon2(32, 32'768, 4, 16); }, std::nullopt, ""},
      {"express at 32 bits", [](ba::Assignment& a) { a.difficulty = express(32); }, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    ba::Assignment a = valid;
    c.change(a);
    auto checked = ba::check_assignment(a);
    if (!c.kind) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().text();
      continue;
    }
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().kind, *c.kind) << c.name;
    EXPECT_EQ(checked.error().text(), c.text) << c.name;
  }
  auto above = valid;
  above.difficulty = argon2(10'000, 32'768, 4, 14);
  EXPECT_EQ(ba::check_assignment(above).error().debug(),
            "AssignmentAboveMaximum { assigned: 5368709120000, maximum: 2684354560000 }");
}

}  // namespace pow_controller_test
