/*
 * Pins down the bytes a block record is hashed over and how mining fills or clears its proof.
 * sample() gives a fixed record; challenge_input() lays out its fields by hand, so the library's
 * challenge is compared with an independent hash. Further tests set the challenge against the
 * circuit digest, which covers other fields. The mining tests run mine_block and mine_block_timed
 * in both difficulty modes, then check the nonce, the stored challenge and the mined copy, or that
 * a refusal leaves none of them.
 */
#include "relay_lib/schema/block_record.h"

#include <chrono>
#include <cstring>

#include <gtest/gtest.h>

#include "relay_lib/pow/hashing.h"
#include "relay_lib/pow/pow.h"

namespace schema_block_record_test {
using namespace relay_lib::schema::block_record;
namespace pow = relay_lib::pow;

// Each further bit doubles the expected number of hashes: 8 bits take about 256 tries, 10 bits
// about 1'024.
Difficulty express_difficulty(std::uint8_t bits = 8) { return {.express = true, .n_bits = bits, .hash_len_chars = 32}; }
// Argon2 at a very low cost: one pass over 8 KiB, the least memory it accepts for one lane. With 3
// bits a search needs about eight evaluations.
Difficulty normal_difficulty() {
  return {.express = false, .t_cost = 1, .m_cost = 8, .p_cost = 1, .n_bits = 3, .hash_len_chars = 16};
}

// The values are picked to expose the layout: the index has bits above its low five bytes, the
// timestamp is too large for a double to hold exactly, and the route contains an empty entry.
BlockRecord sample(Difficulty d) {
  BlockRecord r;
  r.pub_key = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";
  r.index = 0x1122334455667788;
  r.timestamp = 1'765'000'000'123'456'789;
  r.prev_hash = {1, 2, 3};
  r.data = {'h', 'e', 'l', 'l', 'o'};
  r.route = {{9, 9}, {}, {7}};
  r.difficulty = d;
  return r;
}

// Appends the N lowest bytes of v, least significant first, and drops the rest. put_le<5> of
// 0x1122334455667788 gives 88 77 66 55 44.
template <std::size_t N>
void put_le(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (std::size_t i = 0; i < N; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The challenge's byte layout, written out independently of the library.
std::vector<std::uint8_t> challenge_input(const BlockRecord& r) {
  std::vector<std::uint8_t> in;
  put_le<5>(in, r.index);
  auto diff = r.difficulty.wire_bytes();
  in.insert(in.end(), diff.begin(), diff.end());
  in.insert(in.end(), r.prev_hash.begin(), r.prev_hash.end());
  // The cast to a signed integer comes first. Without it a stored -5 would turn into about 1.8e19
  // instead of -5.0.
  double ts = static_cast<double>(static_cast<std::int64_t>(r.timestamp));
  std::uint64_t bits;
  // Copies the double's bit pattern; a cast would convert the value back to an integer.
  std::memcpy(&bits, &ts, 8);
  put_le<8>(in, bits);
  in.insert(in.end(), r.data.begin(), r.data.end());
  in.insert(in.end(), r.pub_key.begin(), r.pub_key.end());
  // The number of entries goes in, then their bytes back to back. The sample's route adds the
  // count 3 and then 9 9 7, so its empty entry shows only in the count.
  put_le<8>(in, r.route.size());
  for (const auto& e : r.route) in.insert(in.end(), e.begin(), e.end());
  return in;
}

TEST(BlockRecord, ChallengeFollowsTheByteLayoutInBothModes) {
  auto normal = sample(normal_difficulty());
  EXPECT_EQ(normal.compute_challenge(), common::Blake3::hash(challenge_input(normal)));
  ASSERT_TRUE(normal.challenge);
  // compute_challenge also stores its result in the record, paired with the difficulty it was
  // computed for.
  EXPECT_EQ(normal.challenge->second, normal.difficulty);

  auto express = sample(express_difficulty());
  auto h = pow::hashing::express_hasher();
  h.update(challenge_input(express));
  EXPECT_EQ(express.compute_challenge(), h.finalize());
  // The express hasher is BLAKE3 key derivation with a 56-byte context: a different state.
  auto plain_fields = sample(express_difficulty());
  // Hashing the same bytes plainly must give another result, so the mode changes the hash itself
  // and not just the difficulty bytes in the input.
  EXPECT_NE(express.compute_challenge(), common::Blake3::hash(challenge_input(plain_fields)));

  // A negative signed timestamp enters as a negative double.
  auto negative = sample(normal_difficulty());
  negative.timestamp = static_cast<std::uint64_t>(-5);
  EXPECT_EQ(negative.compute_challenge(), common::Blake3::hash(challenge_input(negative)));
}

TEST(BlockRecord, ChallengeAndCircuitDigestCoverDifferentFields) {
  auto a = sample(normal_difficulty()), b = a;
  b.index ^= std::uint64_t{1} << 41;  // above the five bytes that enter the challenge
  EXPECT_EQ(a.compute_challenge(), b.compute_challenge());
  // The circuit digest takes all eight bytes of the index, so it sees the flipped bit.
  EXPECT_NE(circuit_block_digest(a.index, a.difficulty, a.prev_hash, a.timestamp, a.data, a.pub_key),
            circuit_block_digest(b.index, b.difficulty, b.prev_hash, b.timestamp, b.data, b.pub_key));

  auto c = a;
  // Doubles of this size are 256 apart. The sample timestamp is 21 above a multiple of 256 and the
  // new one 22, so both round down to that multiple.
  c.timestamp += 1;  // rounds to the same double
  EXPECT_EQ(a.compute_challenge(), c.compute_challenge());
  EXPECT_NE(circuit_block_digest(a.index, a.difficulty, a.prev_hash, a.timestamp, a.data, a.pub_key),
            circuit_block_digest(c.index, c.difficulty, c.prev_hash, c.timestamp, c.data, c.pub_key));

  auto routeless = a;
  routeless.route.clear();
  auto express = a;
  express.difficulty = express_difficulty();
  express.difficulty.n_bits = a.difficulty.n_bits;
  EXPECT_NE(a.compute_challenge(), routeless.compute_challenge());
  // Only the mode flag differs from a, with costs and bits kept, so a changed hash can come from
  // nothing but the mode.
  auto normal_as_express = a.difficulty;
  normal_as_express.express = true;
  auto e = a;
  e.difficulty = normal_as_express;
  EXPECT_NE(a.compute_challenge(), e.compute_challenge());
  EXPECT_NE(circuit_block_digest(a.index, a.difficulty, a.prev_hash, a.timestamp, a.data, a.pub_key),
            circuit_block_digest(e.index, e.difficulty, e.prev_hash, e.timestamp, e.data, e.pub_key));
}

// Unlike the challenge, this layout takes the whole index and the integer timestamp, puts an
// eight-byte length before each field of variable size, and leaves the route out.
TEST(BlockRecord, CircuitDigestByteLayout) {
  auto r = sample(normal_difficulty());
  std::vector<std::uint8_t> in;
  // The label goes in as bare characters, with neither a length nor a terminator.
  std::string label = "vantorlink circuit block v1";
  in.insert(in.end(), label.begin(), label.end());
  put_le<8>(in, r.index);
  auto diff = r.difficulty.wire_bytes();
  in.insert(in.end(), diff.begin(), diff.end());
  put_le<8>(in, r.prev_hash.size());
  in.insert(in.end(), r.prev_hash.begin(), r.prev_hash.end());
  put_le<8>(in, r.timestamp);
  put_le<8>(in, r.data.size());
  in.insert(in.end(), r.data.begin(), r.data.end());
  put_le<8>(in, r.pub_key.size());
  in.insert(in.end(), r.pub_key.begin(), r.pub_key.end());
  EXPECT_EQ(circuit_block_digest(r.index, r.difficulty, r.prev_hash, r.timestamp, r.data, r.pub_key), common::Blake3::hash(in));
}

// A circuit set-up's record: the digest reads (value, payload, created, challenge, author) from
// (index, prev_hash, timestamp, data, pub_key); the emission is outside it.
TEST(CircuitBlockRecord, FieldsAndDigest) {
  const Difficulty difficulty{.express = true, .n_bits = 4};
  // The arguments are index, prev_hash, difficulty, route, data and pub_key. No time is passed, so
  // the timestamp is not known beforehand and the digest below has to take it from the record.
  auto r = new_circuit_record(7, {'p'}, difficulty, {}, {'c', 'h'}, "author");
  EXPECT_EQ(r.index, 7u);
  EXPECT_EQ(r.prev_hash, Bytes{'p'});
  EXPECT_EQ(r.data, (Bytes{'c', 'h'}));
  EXPECT_EQ(r.pub_key, "author");
  EXPECT_TRUE(r.route.empty());
  EXPECT_GT(r.timestamp, 0u);
  EXPECT_FALSE(r.nonce);
  EXPECT_EQ(circuit_block_digest(r), circuit_block_digest(7, difficulty, Bytes{'p'}, r.timestamp, Bytes{'c', 'h'}, "author"));
  // An hour before the epoch is negative and has to become 0; converted straight to unsigned it
  // would be a huge timestamp.
  EXPECT_EQ(new_circuit_record(0, {}, difficulty, {}, {}, "a", std::chrono::system_clock::time_point(-std::chrono::hours(1))).timestamp,
            0u);

  auto with_emission = r;
  with_emission.route = {{'l'}};
  EXPECT_EQ(circuit_block_digest(with_emission), circuit_block_digest(r));
  // Payload and challenge are told apart, each with its length.
  auto swapped = r;
  std::swap(swapped.prev_hash, swapped.data);
  EXPECT_NE(circuit_block_digest(swapped), circuit_block_digest(r));
  // The record is mined over the mining challenge of the same fields and its emission.
  EXPECT_NE(with_emission.compute_challenge(), r.compute_challenge());
}

TEST(BlockRecord, MiningKeepsAnImmutableCopyAndMeetsTheWork) {
  std::atomic<bool> abandon{false};
  for (auto d : {express_difficulty(10), normal_difficulty()}) {
    auto r = sample(d);
    auto ok = relay_lib::pow::mine_block(r, abandon);
    ASSERT_TRUE(ok) << ok.error();
    ASSERT_TRUE(r.nonce && r.mined && r.challenge);
    EXPECT_EQ(r.mined->mined_nonce, *r.nonce);
    EXPECT_EQ(r.mined->mined_difficulty, d);
    // Checks the nonce against the challenge kept in the record, so the proof is confirmed apart
    // from the miner's own success.
    EXPECT_TRUE(pow::hashing::verify_work({r.challenge->first, d}, *r.nonce));
    auto before = r.mined->data;
    r.data[0] ^= 1;  // a change after mining leaves the mined copy as it was
    EXPECT_EQ(r.mined->data, before);
    // The challenge is computed anew from the edited fields and not returned from the stored one.
    EXPECT_NE(r.compute_challenge(), sample(d).compute_challenge());
  }
}

TEST(BlockRecord, TimedMiningGivesTheSameProofAndItsTime) {
  std::atomic<bool> abandon{false};
  for (auto d : {express_difficulty(10), normal_difficulty()}) {
    auto r = sample(d);
    std::uint64_t attempts = 0;
    auto took = relay_lib::pow::mine_block_timed(r, abandon, &attempts);
    ASSERT_TRUE(took) << took.error();
    // Zero is allowed, since a short search may end within one tick of the clock.
    EXPECT_GE(took->count(), 0);
    EXPECT_GE(attempts, 1u);
    ASSERT_TRUE(r.nonce && r.mined && r.challenge);
    EXPECT_TRUE(pow::hashing::verify_work({r.challenge->first, d}, *r.nonce));
    // Equal nonces need a search that starts at the same point and goes in the same order for the
    // same record. A random start would break this.
    auto untimed = sample(d);
    ASSERT_TRUE(relay_lib::pow::mine_block(untimed, abandon));
    EXPECT_EQ(untimed.nonce, r.nonce) << "the same search";
  }
  // Its refusals are mine's, and clear the proof the same way.
  auto r = sample(express_difficulty());
  // Mines once with success so that there is a proof for the refusal below to clear.
  ASSERT_TRUE(relay_lib::pow::mine_block_timed(r, abandon));
  r.difficulty.n_bits = 0;
  EXPECT_EQ(relay_lib::pow::mine_block_timed(r, abandon).error(), "difficulty n_bits is outside the supported range");
  EXPECT_FALSE(r.nonce || r.challenge || r.mined);
  abandon = true;
  auto a = sample(normal_difficulty());
  EXPECT_EQ(relay_lib::pow::mine_block_timed(a, abandon).error(), "proof-of-work mining was abandoned");
  EXPECT_FALSE(a.nonce || a.challenge || a.mined);
}

TEST(BlockRecord, MiningRefusalsClearTheProof) {
  std::atomic<bool> abandon{false};
  auto r = sample(express_difficulty());
  ASSERT_TRUE(relay_lib::pow::mine_block(r, abandon));
  r.difficulty.n_bits = 0;
  EXPECT_EQ(relay_lib::pow::mine_block(r, abandon).error(), "difficulty n_bits is outside the supported range");
  EXPECT_FALSE(r.nonce || r.challenge || r.mined);

  // The flag is already set when mining begins and must win over any hit: at 3 bits about one hash
  // in eight would succeed. These records were never mined, so the check also shows that no
  // challenge is left behind by the attempt.
  abandon = true;
  for (auto d : {express_difficulty(), normal_difficulty()}) {
    auto a = sample(d);
    EXPECT_EQ(relay_lib::pow::mine_block(a, abandon).error(), "proof-of-work mining was abandoned");
    EXPECT_FALSE(a.nonce || a.challenge || a.mined);
  }
}

// Every miner goes through the record, so the host's mining limit holds for all of them: Argon2
// above 1,048,576 of t_cost x m_cost is refused before a hash; express difficulty has no limit.
TEST(BlockRecord, ArgonAboveTheHostsMiningLimitIsRefusedUnhashed) {
  std::atomic<bool> abandon{false};
  const auto evaluations = pow::hashing::argon2_evaluations();
  // The products are 1'081'344, 327'680'000 and 1'049'600. The last is only 1'024 above the limit,
  // and its small memory cost shows that the product counts, not either factor alone.
  for (auto [t, m] : {std::pair<std::uint32_t, std::uint32_t>{33, 32'768}, {10'000, 32'768}, {1'025, 1'024}}) {
    auto d = normal_difficulty();
    d.t_cost = t;
    d.m_cost = m;
    auto r = sample(d);
    std::uint64_t attempts = 0;
    EXPECT_EQ(relay_lib::pow::mine_block(r, abandon, &attempts).error(), "proof-of-work difficulty exceeds the host's mining limit");
    EXPECT_EQ(relay_lib::pow::mine_block_timed(r, abandon, &attempts).error(), "proof-of-work difficulty exceeds the host's mining limit");
    EXPECT_EQ(attempts, 0u);
    EXPECT_FALSE(r.nonce || r.challenge || r.mined);
  }
  // The counter is compared with its value from before the loop, so an Argon2 run in either mining
  // call would show even if attempts stayed 0.
  EXPECT_EQ(pow::hashing::argon2_evaluations(), evaluations);
  auto express = sample(express_difficulty());
  // The same costs as the second refused pair. They are mined here because the limit applies to
  // Argon2 work only.
  express.difficulty.t_cost = 10'000;
  express.difficulty.m_cost = 32'768;
  EXPECT_TRUE(relay_lib::pow::mine_block(express, abandon));
}

}  // namespace schema_block_record_test
