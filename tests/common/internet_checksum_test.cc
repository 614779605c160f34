#include "common/internet_checksum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <vector>

namespace common_internet_checksum_test {

// RFC 1071 as written: big-endian words one at a time, the odd byte padded, carries folded.
std::uint16_t reference_sum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) {
    sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  if (n % 2) {
    sum += static_cast<std::uint32_t>(p[n - 1] << 8);
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return static_cast<std::uint16_t>(sum);
}

TEST(InternetChecksum, EqualsTheByteWiseSumOnRandomBuffersOfEveryAlignment) {
  std::mt19937_64 rng(0x1071);
  std::vector<std::uint8_t> pool(65535 + 64);
  for (auto& b : pool) b = static_cast<std::uint8_t>(rng());
  // Mostly short runs (the cost under the sanitizer), a tail up to the maximum, and the edges.
  std::uniform_int_distribution<std::size_t> small(0, 1600), any(0, 65535), offset(0, 63);
  for (int i = 0; i < 100000; ++i) {
    std::size_t len = i < 4 ? std::size_t{65535} - static_cast<std::size_t>(i % 2) : (i % 200 == 0 ? any(rng) : small(rng));
    std::size_t off = static_cast<std::size_t>(i) % 64;
    if (i % 7 == 0) off = offset(rng);
    if (i % 1000 == 0) {  // fresh bytes now and then, including all-ones runs that carry a lot
      for (std::size_t k = 0; k < 2048; ++k) pool[rng() % pool.size()] = (i % 3000 == 0) ? 0xFF : static_cast<std::uint8_t>(rng());
    }
    std::span<const std::uint8_t> run(pool.data() + off, len);
    ASSERT_EQ(common::internet_sum(run), reference_sum(run.data(), run.size())) << "len " << len << " offset " << off;
  }
}

// The wide loop's edges: every length up to three of its 64-byte steps, at every offset within a
// word, over bytes that carry the most (all ones, all 0x80 and 0x7F) and over random ones.
TEST(InternetChecksum, EveryShortLengthAtEveryOffsetEqualsThePlainSum) {
  std::mt19937 rng(0x0FF5);
  std::vector<std::uint8_t> random(256);
  for (auto& b : random) b = static_cast<std::uint8_t>(rng());
  const std::vector<std::vector<std::uint8_t>> fills = {std::vector<std::uint8_t>(256, 0xFF),
                                                        std::vector<std::uint8_t>(256, 0x80),
                                                        std::vector<std::uint8_t>(256, 0x7F), random};
  for (std::size_t f = 0; f < fills.size(); ++f) {
    for (std::size_t off = 0; off < 8; ++off) {
      for (std::size_t len = 0; off + len <= 200; ++len) {
        std::span<const std::uint8_t> run(fills[f].data() + off, len);
        ASSERT_EQ(common::internet_sum(run), reference_sum(run.data(), run.size()))
            << "fill " << f << " len " << len << " offset " << off;
      }
    }
  }
}

TEST(InternetChecksum, SplitRunsSumAsTheJoinedBytesAndVerifyToAllOnes) {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> bytes(1001);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  for (std::size_t cut : {0u, 1u, 2u, 3u, 500u, 999u, 1000u, 1001u}) {
    common::ChecksumAccumulator acc;
    acc.add(std::span(bytes).first(cut));
    acc.add(std::span(bytes).subspan(cut));
    EXPECT_EQ(acc.sum(), reference_sum(bytes.data(), bytes.size())) << cut;
  }
  // RFC 1071's worked example: 00 01 f2 03 f4 f5 f6 f7 sums to 0xddf2.
  const std::uint8_t example[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(common::internet_sum(example), 0xddf2);
  // An all-ones heavy run: the wide sums must keep every carry.
  std::vector<std::uint8_t> ones(65535, 0xFF);
  EXPECT_EQ(common::internet_sum(ones), reference_sum(ones.data(), ones.size()));
}

// A pseudo-header sums as its bytes laid out (RFC 9293 3.1, RFC 8200 8.1) would, also after an
// odd run and before more bytes, over addresses that carry the most and over random ones.
TEST(InternetChecksum, PseudoHeadersSumAsTheirLaidOutBytes) {
  std::mt19937 rng(9293);
  const std::vector<std::uint8_t> odd = {0xAB, 0xCD, 0xEF};
  for (int i = 0; i < 200; ++i) {
    std::array<std::uint8_t, 16> a6, b6;
    for (auto* a : {&a6, &b6}) {
      for (auto& b : *a) b = i < 2 ? 0xFF : static_cast<std::uint8_t>(rng());
    }
    std::array<std::uint8_t, 4> a4, b4;
    std::copy_n(a6.begin(), 4, a4.begin());
    std::copy_n(b6.begin(), 4, b4.begin());
    const auto protocol = static_cast<std::uint8_t>(i < 2 ? 0xFF : rng());
    const auto len32 = i < 2 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(rng());
    const auto len16 = static_cast<std::uint16_t>(len32);
    std::vector<std::uint8_t> v4(a4.begin(), a4.end()), v6(a6.begin(), a6.end());
    v4.insert(v4.end(), b4.begin(), b4.end());
    v4.insert(v4.end(), {0, protocol, static_cast<std::uint8_t>(len16 >> 8), static_cast<std::uint8_t>(len16)});
    v6.insert(v6.end(), b6.begin(), b6.end());
    v6.insert(v6.end(), {static_cast<std::uint8_t>(len32 >> 24), static_cast<std::uint8_t>(len32 >> 16),
                         static_cast<std::uint8_t>(len32 >> 8), static_cast<std::uint8_t>(len32), 0, 0, 0, protocol});
    for (const bool after_odd : {false, true}) {
      common::ChecksumAccumulator by_field4, by_bytes4, by_field6, by_bytes6;
      if (after_odd) {
        for (auto* acc : {&by_field4, &by_bytes4, &by_field6, &by_bytes6}) acc->add(odd);
      }
      by_field4.add_ipv4_pseudo_header(a4, b4, protocol, len16);
      by_bytes4.add(v4);
      by_field6.add_ipv6_pseudo_header(a6, b6, protocol, len32);
      by_bytes6.add(v6);
      for (auto* acc : {&by_field4, &by_bytes4, &by_field6, &by_bytes6}) acc->add(odd);
      EXPECT_EQ(by_field4.sum(), by_bytes4.sum()) << i << (after_odd ? " after an odd run" : "");
      EXPECT_EQ(by_field6.sum(), by_bytes6.sum()) << i << (after_odd ? " after an odd run" : "");
    }
  }
}

// The incremental update equals summing the changed run afresh, for any word anywhere in a
// header, the one's-complement zeros included: a run whose new sum is 0xFFFF (field 0x0000), and
// an old field of 0x0000 or of 0xFFFF.
TEST(InternetChecksum, IncrementalUpdateEqualsAFullRecomputation) {
  std::mt19937_64 rng(0x1624);
  const auto field_of = [](const std::vector<std::uint8_t>& run) {
    auto zeroed = run;
    zeroed[10] = zeroed[11] = 0;
    return static_cast<std::uint16_t>(~common::internet_sum(zeroed));
  };
  for (int i = 0; i < 20000; ++i) {
    std::vector<std::uint8_t> run(20);
    for (auto& b : run) b = static_cast<std::uint8_t>(rng());
    run[0] = 0x45;  // never all zero
    std::size_t word = 2 * (rng() % 10);
    if (word == 10) word = 2;
    std::uint16_t old_field = field_of(run);
    const std::uint16_t new_word = static_cast<std::uint16_t>(rng());
    if (i % 4 == 1) {
      // Steer the new run's sum to 0xFFFF: the changed word takes what the others lack.
      auto rest = run;
      rest[word] = rest[word + 1] = rest[10] = rest[11] = 0;
      const std::uint16_t lack = static_cast<std::uint16_t>(~common::internet_sum(rest));
      if (lack == 0) continue;
      const std::uint16_t old_word = static_cast<std::uint16_t>(run[word] << 8 | run[word + 1]);
      if (old_word == lack) continue;
      run[10] = static_cast<std::uint8_t>(old_field >> 8), run[11] = static_cast<std::uint8_t>(old_field);
      auto changed = run;
      changed[word] = static_cast<std::uint8_t>(lack >> 8), changed[word + 1] = static_cast<std::uint8_t>(lack);
      ASSERT_EQ(field_of(changed), 0x0000);
      ASSERT_EQ(common::update_internet_checksum(old_field, old_word, lack), 0x0000) << i;
      continue;
    }
    if (i % 4 == 2 || i % 4 == 3) {
      // Steer the old run's sum to 0xFFFF through a word other than the changed one.
      const std::size_t steer = word == 4 ? 6 : 4;
      auto rest = run;
      rest[steer] = rest[steer + 1] = rest[10] = rest[11] = 0;
      const std::uint16_t lack = static_cast<std::uint16_t>(~common::internet_sum(rest));
      run[steer] = static_cast<std::uint8_t>(lack >> 8), run[steer + 1] = static_cast<std::uint8_t>(lack);
      old_field = field_of(run);
      ASSERT_EQ(old_field, 0x0000);
      if (i % 4 == 3) old_field = 0xFFFF;  // the other zero, which verifies as well
    }
    run[10] = static_cast<std::uint8_t>(old_field >> 8), run[11] = static_cast<std::uint8_t>(old_field);
    ASSERT_EQ(common::internet_sum(run), 0xFFFF);
    const std::uint16_t old_word = static_cast<std::uint16_t>(run[word] << 8 | run[word + 1]);
    auto changed = run;
    changed[word] = static_cast<std::uint8_t>(new_word >> 8), changed[word + 1] = static_cast<std::uint8_t>(new_word);
    ASSERT_EQ(common::update_internet_checksum(old_field, old_word, new_word), field_of(changed))
        << "case " << i << " word " << word << " old field " << old_field;
  }
}

}  // namespace common_internet_checksum_test
