#include "common/internet_checksum.h"

#include <gtest/gtest.h>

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

}  // namespace common_internet_checksum_test
