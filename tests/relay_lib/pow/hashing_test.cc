#include "relay_lib/pow/hashing.h"

#include <argon2.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/hex.h"
#include "relay_lib/pow/computation.h"

namespace pow_hashing_test {
namespace pow = relay_lib::pow;
using pow::hashing::Challenge;
using relay_lib::pow::difficulty::Difficulty;

std::vector<std::uint8_t> cand(std::vector<std::uint8_t> challenge, std::uint64_t nonce) {
  pow::computation::Scratch scratch;
  auto c = pow::computation::candidate(challenge, nonce, scratch);
  return {c.begin(), c.end()};
}

TEST(PowCandidate, LittleEndianSumInShortestForm) {
  using V = std::vector<std::uint8_t>;
  EXPECT_EQ(cand({}, 0), V{0x00});
  EXPECT_EQ(cand({}, 1), V{0x01});
  EXPECT_EQ(cand({}, 0x0102030405060708), (V{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(cand(V(32, 0), 0), V{0x00});
  V ones(32, 0xff), expected(32, 0x00);
  expected.push_back(0x01);
  EXPECT_EQ(cand(ones, 1), expected);
  // Trailing zero bytes (the most significant end) are dropped.
  EXPECT_EQ(cand({5, 6, 0, 0}, 0), (V{5, 6}));
  EXPECT_EQ(cand({0xff, 0x01}, 0x01), (V{0x00, 0x02}));
  // A short challenge with a long nonce carries into appended bytes.
  EXPECT_EQ(cand({0xff}, 0xffffffffffffffff), (V{0xfe, 0, 0, 0, 0, 0, 0, 0, 0x01}));
  // Challenges longer than 32 bytes use the scratch buffer's heap part.
  V long_challenge(40, 0xff);
  auto sum = cand(long_challenge, 1);
  ASSERT_EQ(sum.size(), 41u);
  EXPECT_EQ(sum[40], 1);
}

TEST(PowHashing, ZeroBitCounting) {
  std::vector<std::uint8_t> normal_digest = {0xaa, 0x10, 0x00};
  EXPECT_EQ(pow::hashing::zero_bits_from_last(normal_digest), 11u);
  std::vector<std::uint8_t> express_digest = {0x00, 0x10, 0xaa};
  EXPECT_EQ(pow::hashing::zero_bits_from_first(express_digest), 11u);
  EXPECT_EQ(pow::hashing::zero_bits_from_first(std::vector<std::uint8_t>(32, 0)), 256u);
  EXPECT_EQ(pow::hashing::zero_bits_from_first(std::vector<std::uint8_t>{0x80}), 0u);
}

Challenge some_challenge(std::uint8_t seed) {
  Challenge c;
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
  return c;
}

TEST(PowHashing, ExpressMiningMeetsWorkExactlyAtItsBits) {
  std::atomic<bool> abandon{false};
  Challenge key = some_challenge(1);
  auto nonce = pow::hashing::mine_express(12, key, 0, abandon);
  ASSERT_TRUE(nonce) << nonce.error().text;
  // The digest is the keyed BLAKE3 hash of the nonce's little-endian bytes.
  std::array<std::uint8_t, 8> le;
  for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(*nonce >> (8 * i));
  auto digest = common::Blake3::keyed_hash(key, le);
  auto work = pow::hashing::zero_bits_from_first(digest);
  ASSERT_GE(work, 12u);
  for (std::uint64_t earlier = 0; earlier < *nonce; ++earlier)
    ASSERT_LT(pow::hashing::zero_bits_from_first(pow::hashing::express_digest(key, earlier)), 12u);
  Difficulty d{.express = true, .n_bits = static_cast<std::uint8_t>(work), .hash_len_chars = 32};
  EXPECT_TRUE(pow::hashing::verify_work({key, d}, *nonce));
  d.n_bits += 1;
  EXPECT_FALSE(pow::hashing::verify_work({key, d}, *nonce));
  d.n_bits = 0;  // invalid difficulty
  EXPECT_FALSE(pow::hashing::verify_work({key, d}, *nonce));
}

TEST(PowHashing, ExpressMiningStopsOnAbandonAndAtTheLastNonce) {
  std::atomic<bool> abandon{true};
  auto r = pow::hashing::mine_express(8, some_challenge(2), 77, abandon);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "proof-of-work mining was abandoned");
  EXPECT_EQ(r.error().nonce, 77u);

  abandon = false;
  r = pow::hashing::mine_express(257, some_challenge(2), std::numeric_limits<std::uint64_t>::max(), abandon);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "proof-of-work nonce space exhausted");
  EXPECT_EQ(r.error().nonce, std::numeric_limits<std::uint64_t>::max());

  // Set from another thread while mining for work no digest can have.
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    abandon = true;
  });
  r = pow::hashing::mine_express(257, some_challenge(3), 0, abandon);
  setter.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "proof-of-work mining was abandoned");
  EXPECT_GT(r.error().nonce, 0u);
}

Difficulty small_argon2(std::uint8_t n_bits) {
  return {.express = false, .t_cost = 1, .m_cost = 16, .p_cost = 2, .n_bits = n_bits, .hash_len_chars = 24};
}

TEST(PowHashing, Argon2MinedNonceRecheckedWithLibargon2) {
  std::atomic<bool> abandon{false};
  Challenge challenge = some_challenge(4);
  challenge[0] = 0xf0;  // so that small nonces carry
  Difficulty d = small_argon2(5);
  std::uint64_t attempts = 0;
  auto nonce = pow::hashing::mine_argon2(d, challenge, 0, abandon, &attempts);
  ASSERT_TRUE(nonce) << nonce.error().text;
  EXPECT_EQ(attempts, *nonce + 1);

  for (std::uint64_t n = 0; n <= *nonce; ++n) {
    // The candidate: challenge + nonce as little-endian numbers, without its high zero bytes.
    std::vector<std::uint8_t> candidate(challenge.begin(), challenge.end());
    candidate.resize(41, 0);
    unsigned carry = 0;
    for (std::size_t i = 0; i < candidate.size(); ++i) {
      unsigned sum = candidate[i] + (i < 8 ? static_cast<unsigned>((n >> (8 * i)) & 0xff) : 0u) + carry;
      candidate[i] = static_cast<std::uint8_t>(sum);
      carry = sum >> 8;
    }
    while (candidate.size() > 1 && candidate.back() == 0) candidate.pop_back();
    auto salt = common::Blake3::hash(candidate);
    std::array<std::uint8_t, 24> out;
    ASSERT_EQ(argon2d_hash_raw(d.t_cost, d.m_cost, d.p_cost, candidate.data(), candidate.size(), salt.data(), 16, out.data(),
                               out.size()),
              ARGON2_OK);
    auto work = pow::hashing::zero_bits_from_last(out);
    if (n < *nonce) {
      ASSERT_LT(work, 5u) << "nonce " << n;
    } else {
      ASSERT_GE(work, 5u);
      Difficulty exact = d;
      exact.n_bits = static_cast<std::uint8_t>(std::min(work, 16u));
      EXPECT_TRUE(pow::hashing::verify_work({challenge, exact}, n));
      if (work < 16) {
        exact.n_bits = static_cast<std::uint8_t>(work + 1);
        EXPECT_FALSE(pow::hashing::verify_work({challenge, exact}, n));
      }
    }
  }
}

TEST(PowHashing, Argon2MiningRefusals) {
  std::atomic<bool> abandon{false};
  Challenge c = some_challenge(5);
  Difficulty express{.express = true, .n_bits = 0, .hash_len_chars = 32};
  // The mode is checked before the difficulty is validated.
  EXPECT_EQ(pow::hashing::mine_argon2(express, c, 0, abandon).error().text, "Argon2 hashing requires normal proof-of-work mode");
  auto bad = small_argon2(0);
  EXPECT_EQ(pow::hashing::mine_argon2(bad, c, 0, abandon).error().text, "difficulty n_bits is outside the supported range");
  abandon = true;
  std::uint64_t attempts = 0;
  auto r = pow::hashing::mine_argon2(small_argon2(16), c, 9, abandon, &attempts);
  EXPECT_EQ(r.error().text, "proof-of-work mining was abandoned");
  EXPECT_EQ(r.error().nonce, 9u);
  EXPECT_EQ(attempts, 0u);
}

TEST(PowHashing, Argon2LargerMemoryMatchesLibargon2) {
  // More than 8 blocks: the job's own allocation, reused across nonces.
  Difficulty d{.express = false, .t_cost = 2, .m_cost = 100, .p_cost = 3, .n_bits = 1, .hash_len_chars = 32};
  auto context = pow::hashing::Argon2Context::create(d);
  ASSERT_TRUE(context) << context.error();
  for (std::uint8_t b = 0; b < 3; ++b) {
    std::vector<std::uint8_t> candidate = {b, 0x42};
    auto digest = pow::hashing::argon2_digest(**context, candidate);
    ASSERT_TRUE(digest) << digest.error();
    auto salt = common::Blake3::hash(candidate);
    std::array<std::uint8_t, 32> out;
    ASSERT_EQ(argon2d_hash_raw(2, 100, 3, candidate.data(), candidate.size(), salt.data(), 16, out.data(), out.size()), ARGON2_OK);
    EXPECT_EQ(common::hex::encode(*digest), common::hex::encode(out));
  }
}

}  // namespace pow_hashing_test
