#include "relay_lib/circuit/identity_difficulty.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "common/log.h"
#include "relay_lib/circuit/pacing.h"
#include "relay_lib/circuit/pool_fixture.h"
#include "relay_lib/pow/controller.h"

namespace circuit_identity_difficulty_test {

namespace circuit = relay_lib::circuit;
namespace identity_difficulty = relay_lib::circuit::identity_difficulty;
namespace ba = relay_lib::schema::bandwidth_assignment;
using pool_fixture::Pool;
using relay_lib::pow::controller::default_difficulty;
using relay_lib::pow::difficulty::Difficulty;
using Kind = relay_lib::circuit::AssignmentInstallError::Kind;

Difficulty express(std::uint8_t n) {
  Difficulty d = default_difficulty();
  d.n_bits = n;
  return d;
}

ba::Assignment assignment(std::uint64_t generation, Difficulty d = express(4), std::uint32_t quantum = 1'000) {
  return {.difficulty = d, .total_bytes_per_second = 100, .upload_bytes_per_second = 100,
          .download_bytes_per_second = 100, .generation = generation, .valid_for_milliseconds = 30'000,
          .work_quantum_bytes = quantum, .note = 0, .custom_mbps = 0, .cooperative_pacing = false};
}

circuit::identity_difficulty::RelayDifficultyPolicy policy(Difficulty d, std::uint32_t quantum) {
  return {.work_quantum = quantum, .difficulty = d};
}

TEST(IdentityDifficulty, ApplyOrdersByEpochThenGeneration) {
  Pool p;
  auto through = p.insert({"owner", "r1", "r2"});
  auto elsewhere = p.insert({"owner", "r2"});
  auto& m = *p.manager;
  auto quality = m.quality_generation.load();

  ASSERT_TRUE(identity_difficulty::apply(m, "r1", "me", 2, assignment(5, express(6), 500)));
  EXPECT_EQ(identity_difficulty::difficulty_for(m, "r1", "me"), policy(express(6), 500));
  EXPECT_EQ(identity_difficulty::difficulty_for(m, "r1", "other"), policy(express(6), 500));  // the relay's policy
  EXPECT_EQ(identity_difficulty::relay_difficulty(m, "r1"), express(6));
  EXPECT_EQ(p.record(through).difficulty, express(6));
  EXPECT_FALSE(p.record(elsewhere).difficulty);
  EXPECT_EQ(m.quality_generation.load(), quality + 2);  // a new policy and a new entry

  auto older = identity_difficulty::apply(m, "r1", "me", 2, assignment(4));
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().text(), "assignment generation 4 precedes adopted generation 5");
  auto superseded = identity_difficulty::apply(m, "r1", "me", 1, assignment(9));
  ASSERT_FALSE(superseded);
  EXPECT_EQ(superseded.error().kind, Kind::Superseded);
  EXPECT_EQ(identity_difficulty::difficulty_for(m, "r1", "me"), policy(express(6), 500));

  // The same entry again changes nothing route selection weighs.
  quality = m.quality_generation.load();
  ASSERT_TRUE(identity_difficulty::apply(m, "r1", "me", 2, assignment(5, express(6), 500)));
  EXPECT_EQ(m.quality_generation.load(), quality);
  // A newer epoch may restart its generations.
  ASSERT_TRUE(identity_difficulty::apply(m, "r1", "me", 3, assignment(1, express(7), 500)));
  EXPECT_EQ(identity_difficulty::relay_difficulty(m, "r1"), express(7));
}

// An assignment outside the bounds revokes what the identity held, even from an older epoch
// (whose release then finds nothing of its own to remove).
TEST(IdentityDifficulty, FailedCheckReleasesTheEntry) {
  Pool p;
  auto& m = *p.manager;
  ASSERT_TRUE(identity_difficulty::apply(m, "r1", "me", 2, assignment(1)));
  auto bad = assignment(2);
  bad.work_quantum_bytes = 0;

  auto stale = identity_difficulty::apply(m, "r1", "me", 1, bad);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, Kind::OutOfBounds);
  EXPECT_TRUE(identity_difficulty::difficulty_for(m, "r1", "me"));

  auto revoked = identity_difficulty::apply(m, "r1", "me", 2, bad);
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().text(),
            "assignment is outside the authenticated bounds; this identity's policy was revoked: advertised client "
            "bandwidth must be greater than zero");
  EXPECT_FALSE(identity_difficulty::difficulty_for(m, "r1", "me"));
  EXPECT_FALSE(m.relay_difficulty_policies->contains(std::string_view("r1")));
  EXPECT_FALSE(m.identity_difficulty->contains(std::string_view("r1")));
  EXPECT_EQ(identity_difficulty::relay_difficulty(m, "r1"), default_difficulty());

  // An assignment that asks minutes a hash of this host is revoked the same way.
  ASSERT_TRUE(identity_difficulty::apply(m, "r1", "me", 2, assignment(3)));
  auto heavy = identity_difficulty::apply(m, 
      "r1", "me", 2,
      assignment(4, {.express = false, .t_cost = 10'000, .m_cost = 32'768, .p_cost = 4, .n_bits = 13,
                     .hash_len_chars = 32, .compression_level = 9, .compression_type = 0}));
  ASSERT_FALSE(heavy);
  EXPECT_EQ(heavy.error().debug(),
            R"(OutOfBounds(InvalidDifficulty("proof-of-work difficulty exceeds the host's mining limit")))");
  EXPECT_FALSE(identity_difficulty::difficulty_for(m, "r1", "me"));
}

TEST(IdentityDifficulty, SixtyFourIdentitiesPerRelay) {
  Pool p;
  auto& m = *p.manager;
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(identity_difficulty::apply(m, "r1", "id" + std::to_string(i), 1, assignment(1)));
  auto full = identity_difficulty::apply(m, "r1", "id64", 1, assignment(1));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(),
            "assignment could not be installed: per-identity difficulty capacity for this relay is exhausted");
  EXPECT_EQ(identity_difficulty::reset(m, "r1", "id64", 1).error().kind, Kind::Unavailable);
  EXPECT_TRUE(identity_difficulty::apply(m, "r1", "id7", 1, assignment(2)));  // replacing one of the 64
  EXPECT_TRUE(identity_difficulty::apply(m, "r2", "id64", 1, assignment(1)));  // another relay's table
}

// Many identities at one relay at the same moment: exactly 64 are admitted.
TEST(IdentityDifficulty, ConcurrentAppliesKeepTheCapacity) {
  Pool p;
  auto& m = *p.manager;
  std::atomic<int> admitted{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 16; ++i) {
        auto r = identity_difficulty::apply(m, "r1", fmt::format("id{}-{}", t, i), 1, assignment(1));
        (r ? admitted : refused).fetch_add(1);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 64);
  EXPECT_EQ(refused.load(), 64);
}

TEST(IdentityDifficulty, ResetStoresTheDefaultAsGenerationZero) {
  Pool p;
  auto& m = *p.manager;
  ASSERT_TRUE(identity_difficulty::reset(m, "r1", "me", 1));
  EXPECT_EQ(identity_difficulty::difficulty_for(m, "r1", "me"), policy(default_difficulty(), 4'294'967'295u));
  ASSERT_TRUE(identity_difficulty::apply(m, "r1", "me", 1, assignment(3)));
  auto reset = identity_difficulty::reset(m, "r1", "me", 1);
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().debug(), "Stale { received: 0, adopted: 3 }");
  EXPECT_EQ(identity_difficulty::reset(m, "r1", "me", 0).error().kind, Kind::Superseded);
  EXPECT_TRUE(identity_difficulty::reset(m, "r1", "me", 2));
}

TEST(IdentityDifficulty, ReleaseFallsBackToTheNewestEntryLeft) {
  auto capture = std::make_shared<common::log::CaptureSink>();
  common::log::install(*common::log::Filter::parse("warn"), {capture});
  Pool p;
  auto& m = *p.manager;
  ASSERT_TRUE(identity_difficulty::apply(m, "r1", "a", 3, assignment(1, express(5))));
  ASSERT_TRUE(identity_difficulty::apply(m, "r1", "b", 2, assignment(9, express(6))));
  ASSERT_TRUE(identity_difficulty::apply(m, "r1", "c", 3, assignment(2, express(7))));
  EXPECT_EQ(identity_difficulty::relay_difficulty(m, "r1"), express(7));

  auto quality = m.quality_generation.load();
  EXPECT_FALSE(identity_difficulty::release(m, "r1", "c", 2));  // another epoch owns it
  EXPECT_EQ(m.quality_generation.load(), quality);
  EXPECT_TRUE(identity_difficulty::difficulty_for(m, "r1", "c"));

  EXPECT_FALSE(identity_difficulty::release(m, "r1", "c", 3));
  EXPECT_EQ(identity_difficulty::relay_difficulty(m, "r1"), express(5));  // (3, 1) beats (2, 9)
  EXPECT_FALSE(identity_difficulty::release(m, "r1", "a", 3));
  EXPECT_EQ(identity_difficulty::relay_difficulty(m, "r1"), express(6));
  EXPECT_TRUE(identity_difficulty::release(m, "r1", "b", 2));
  EXPECT_FALSE(m.relay_difficulty_policies->contains(std::string_view("r1")));
  EXPECT_FALSE(m.identity_difficulty->contains(std::string_view("r1")));
  EXPECT_TRUE(identity_difficulty::release(m, "r1", "b", 2));  // no table at all

  // A relay set straight through its policy loses it on a release without any table.
  ASSERT_TRUE(identity_difficulty::set_relay_difficulty(m, "r9", express(3), 10));
  quality = m.quality_generation.load();
  EXPECT_TRUE(identity_difficulty::release(m, "r9", "x", 1));
  EXPECT_FALSE(m.relay_difficulty_policies->contains(std::string_view("r9")));
  EXPECT_EQ(m.quality_generation.load(), quality + 1);
  EXPECT_TRUE(capture->records().empty());
  common::log::install(*common::log::Filter::parse("off"), {});
}

TEST(IdentityDifficulty, RelayPolicyChecksAndCapacity) {
  Pool p(2);
  auto& m = *p.manager;
  EXPECT_EQ(identity_difficulty::set_relay_difficulty(m, "r1", express(4), 0).error(), "relay difficulty work quantum must be greater than zero");
  EXPECT_EQ(identity_difficulty::set_relay_difficulty(m, "r1", express(33), 1).error(), "difficulty n_bits is outside the supported range");
  ASSERT_TRUE(identity_difficulty::set_relay_difficulty(m, "r1", express(4), 1));
  ASSERT_TRUE(identity_difficulty::set_relay_difficulty(m, "r2", express(4), 1));
  EXPECT_EQ(identity_difficulty::set_relay_difficulty(m, "r3", express(4), 1).error(), "relay difficulty policy capacity is exhausted");
  EXPECT_TRUE(identity_difficulty::set_relay_difficulty(m, "r2", express(5), 1));  // a known relay is replaced
  // An identity at a further relay is stored, but its relay policy is not.
  auto over = identity_difficulty::apply(m, "r3", "me", 1, assignment(1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "assignment could not be installed: relay difficulty policy capacity is exhausted");
  EXPECT_EQ(identity_difficulty::difficulty_for(m, "r3", "me"), policy(express(4), 1'000));
  EXPECT_FALSE(m.relay_difficulty_policies->contains(std::string_view("r3")));
}

TEST(ProofOfWorkEstimates, LearnedRatePerMode) {
  Pool p;
  auto& m = *p.manager;
  Difficulty argon2{.express = false, .t_cost = 1, .m_cost = 8, .p_cost = 1, .n_bits = 8, .hash_len_chars = 32,
                    .compression_level = 0, .compression_type = 0};
  EXPECT_FALSE(circuit::pacing::estimate_proof_time(m, argon2));
  circuit::pacing::record_rate_sample(m, argon2, common::Duration::from_secs(2));
  EXPECT_EQ(circuit::pacing::estimate_proof_time(m, argon2), common::Duration::from_secs(2));
  circuit::pacing::record_rate_sample(m, argon2, common::Duration::from_secs(4));
  EXPECT_EQ(circuit::pacing::estimate_proof_time(m, argon2), common::Duration::from_millis(2'250));
  EXPECT_FALSE(circuit::pacing::estimate_proof_time(m, express(8)));  // the other mode learned nothing

  circuit::pacing::record_rate_sample(m, express(10), common::Duration(0, 1'024'000));  // 1 µs a unit
  EXPECT_EQ(circuit::pacing::estimate_proof_time(m, express(20)), common::Duration::from_nanos(1'048'576'000));
  EXPECT_EQ(circuit::pacing::estimate_proof_time(m, argon2), common::Duration::from_millis(2'250));

  auto none = argon2;
  none.t_cost = 0;
  circuit::pacing::record_rate_sample(m, none, common::Duration::from_secs(100));
  EXPECT_EQ(circuit::pacing::estimate_proof_time(m, argon2), common::Duration::from_millis(2'250));
  // A work that saturates 128 bits estimates no representable span.
  auto huge = argon2;
  huge.n_bits = 200;
  EXPECT_FALSE(circuit::pacing::estimate_proof_time(m, huge));
  circuit::pacing::record_rate_sample(m, huge, common::Duration::from_secs(1));  // a tiny rate, no overflow
  EXPECT_TRUE(circuit::pacing::estimate_proof_time(m, argon2));
}

}  // namespace circuit_identity_difficulty_test
