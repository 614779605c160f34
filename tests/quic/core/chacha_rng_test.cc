// The endpoint's ChaCha generator: the cipher's keystream, uniform draws, and seeding.
#include "quic/core/chacha_rng.h"

#include <openssl/chacha.h>

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace core_chacha_rng_test {

using namespace quic::core;

// Consecutive byte values make a mistake in byte or word order change the stream.
ChaChaRng::Seed seed_of(std::uint8_t b) {
  ChaChaRng::Seed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(b + i);
  return seed;
}

TEST(ChaChaRng, TwentyRoundsIsTheChaCha20Keystream) {
  // Block counter from 0 with an all-zero nonce: BoringSSL's ChaCha20 over zeros gives the stream.
  const auto seed = seed_of(0x40);
  ChaChaGenerator<20> generator(seed);
  // Five whole 64-byte blocks and 12 bytes of a sixth, so the block counter has to advance and the
  // last block is cut short.
  std::vector<std::uint8_t> ours(64 * 5 + 12);
  generator.fill(ours);
  std::vector<std::uint8_t> zeros(ours.size()), theirs(ours.size());
  const std::array<std::uint8_t, 12> nonce{};
  CRYPTO_chacha_20(theirs.data(), zeros.data(), zeros.size(), seed.data(), nonce.data(), 0);
  EXPECT_EQ(ours, theirs);
}

TEST(ChaChaRng, SameSeedSameStream) {
  ChaChaRng a(seed_of(1)), b(seed_of(1)), c(seed_of(2));
  std::vector<std::uint64_t> sa, sb, sc;
  for (int i = 0; i < 40; ++i) {
    sa.push_back(a.next_u64());
    sb.push_back(b.next_u64());
    sc.push_back(c.next_u64());
  }
  EXPECT_EQ(sa, sb);
  EXPECT_NE(sa, sc);
  ChaChaGenerator<20> twenty(seed_of(1));
  ChaChaRng twelve(seed_of(1));
  // The same seed with another number of rounds must give another stream.
  EXPECT_NE(twenty.next_u64(), twelve.next_u64());
}

TEST(ChaChaRng, UniformStaysInItsRange) {
  ChaChaRng rng(seed_of(9));
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    // The upper bound is exclusive. With 2000 draws from a fixed seed, each of the five values has
    // to turn up.
    const auto v = rng.uniform(25, 30);
    ASSERT_GE(v, 25u);
    ASSERT_LT(v, 30u);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 5u);
  // A range of one value leaves no choice and must still return.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(rng.uniform(25, 26), 25u);
  // The widest range these arguments allow; its size of 2^64 - 1 must not overflow in the draw.
  const auto big = rng.uniform(0, ~std::uint64_t{0});
  EXPECT_LT(big, ~std::uint64_t{0});
}

TEST(ChaChaRng, SeedingFailureEndsTheProcess) {
  EXPECT_NE(ChaChaRng::system_seed(), ChaChaRng::system_seed());
  // The callback reports failure in place of the system source. The death test runs it in a child
  // process, so the abort does not end this one.
  EXPECT_DEATH((void)ChaChaRng::seed_from([](std::span<std::uint8_t>) { return false; }),
               "failed to seed random number generator from system");
}

}  // namespace core_chacha_rng_test
