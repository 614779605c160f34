// Reproducible test payloads: the same seed gives the same bytes (xorshift64, not for secrets).
//
//   auto file = quic_runtime_test::seeded_bytes(50u << 20, 5);
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quic_runtime_test {

// `size` bytes from a seeded generator: the same seed gives the same bytes.
inline std::vector<std::uint8_t> seeded_bytes(std::size_t size, std::uint64_t seed) {
  std::vector<std::uint8_t> out(size);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const std::size_t n = std::min<std::size_t>(8, size - i);
    std::memcpy(out.data() + i, &x, n);
  }
  return out;
}

}  // namespace quic_runtime_test
