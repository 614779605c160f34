// ChaChaRng: a deterministic random generator, the ChaCha stream cipher with 12 rounds keyed by a
// 32-byte seed (block counter from 0, stream 0). An endpoint draws all its randomness from one,
// seeded from the crypto random source unless a seed is given, so that tests can replay it.
//
//   quic::core::ChaChaRng rng(quic::core::ChaChaRng::system_seed());
//   auto n = rng.uniform(25, 1200);   // 25 <= n < 1200
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace quic::core {

template <int Rounds>
class ChaChaGenerator {
 public:
  using Seed = std::array<std::uint8_t, 32>;
  // Fills the buffer from a random source; false when the source failed.
  using SeedSource = bool (*)(std::span<std::uint8_t>);

  explicit ChaChaGenerator(const Seed& seed);
  ~ChaChaGenerator();
  ChaChaGenerator(const ChaChaGenerator&) = delete;
  ChaChaGenerator& operator=(const ChaChaGenerator&) = delete;

  // 32 bytes from the crypto random source; the process ends when the source fails.
  static Seed system_seed();
  static Seed seed_from(SeedSource source);

  std::uint32_t next_u32();
  std::uint64_t next_u64();
  std::uint8_t next_byte() { return static_cast<std::uint8_t>(next_u32()); }
  void fill(std::span<std::uint8_t> out);
  // Uniform in [low, high); `low` < `high`.
  std::uint64_t uniform(std::uint64_t low, std::uint64_t high);

 private:
  void refill();
  std::array<std::uint32_t, 16> state_{};
  std::array<std::uint32_t, 16> block_{};
  std::size_t index_ = 16;
};

// The endpoint's and the connections' generator. (ChaChaGenerator<20> is the cipher's keystream,
// which the tests compare with BoringSSL's.)
using ChaChaRng = ChaChaGenerator<12>;
extern template class ChaChaGenerator<12>;
extern template class ChaChaGenerator<20>;

}  // namespace quic::core
