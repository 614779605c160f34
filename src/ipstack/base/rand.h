// The stack's random generator: the sPCG32 member of the PCG family over a 64-bit state. TCP
// draws its initial sequence numbers from it; the state is seeded once from the crypto random
// source (or, in tests, from a chosen seed).
//
//   ipstack::base::Rand rand(ipstack::base::Rand::os_seed());
//   std::uint32_t isn = rand.next_u32();
#pragma once

#include <cstdint>

namespace ipstack::base {

class Rand {
 public:
  explicit constexpr Rand(std::uint64_t seed) : state_(seed) {}
  static std::uint64_t os_seed();

  constexpr std::uint32_t next_u32() {
    state_ = state_ * 0xBB2EFCEC3C39611Dull + 0x7590EF39ull;
    const auto shift = static_cast<unsigned>(29 - (state_ >> 61));
    return static_cast<std::uint32_t>(state_ >> shift);
  }

 private:
  std::uint64_t state_;
};

}  // namespace ipstack::base
