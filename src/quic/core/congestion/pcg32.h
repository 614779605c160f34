// Pcg32: the PCG-XSH-RR 64/32 generator that makes a controller's random draws reproducible from
// a 16-byte seed (8 bytes of state, 8 of increment, little-endian).
//
//   quic::core::congestion::Pcg32 rng(seed);
//   bool b = rng.bit();
//   std::uint32_t ms = rng.uniform(1000);   // 0..1000, both ends included
#pragma once

#include <array>
#include <cstdint>

namespace quic::core::congestion {

class Pcg32 {
 public:
  explicit Pcg32(const std::array<std::uint8_t, 16>& seed) {
    std::uint64_t state = 0, inc = 0;
    for (int i = 7; i >= 0; --i) state = state << 8 | seed[static_cast<std::size_t>(i)];
    for (int i = 15; i >= 8; --i) inc = inc << 8 | seed[static_cast<std::size_t>(i)];
    state_ = state;
    inc_ = inc | 1;
    next();
  }

  std::uint32_t next() {
    const std::uint64_t old = state_;
    state_ = old * 6364136223846793005ULL + inc_;
    const auto xorshifted = static_cast<std::uint32_t>(((old >> 18) ^ old) >> 27);
    const auto rot = static_cast<std::uint32_t>(old >> 59);
    return (xorshifted >> rot) | (xorshifted << ((32 - rot) & 31));
  }
  bool bit() { return (next() >> 31) != 0; }
  // Uniform in [0, max], without bias.
  std::uint32_t uniform(std::uint32_t max) {
    const std::uint64_t bound = std::uint64_t{max} + 1;
    const std::uint64_t limit = (std::uint64_t{1} << 32) - ((std::uint64_t{1} << 32) % bound);
    for (;;) {
      const std::uint64_t r = next();
      if (r < limit) return static_cast<std::uint32_t>(r % bound);
    }
  }

 private:
  std::uint64_t state_ = 0;
  std::uint64_t inc_ = 1;
};

}  // namespace quic::core::congestion
