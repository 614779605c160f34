// Seeded, bounded mutation runs over a decoder. Each mutated input is handed over twice, in
// exact-size heap copies: at the start of its allocation and one byte in, at an odd address. A
// read past the end is then past the allocation (AddressSanitizer), and a typed load of a
// misaligned field is seen by UndefinedBehaviorSanitizer.
//
//   support::mutate(frame, 1, [](std::span<const std::uint8_t> b) { (void)decode(b); });
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <span>
#include <vector>

namespace support {

template <typename F>
void mutate(std::span<const std::uint8_t> seed_input, std::uint32_t seed, F&& decode, int rounds = 1500) {
  std::mt19937 rng(seed);  // reproducible test input, not key material
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::uint8_t> b(seed_input.begin(), seed_input.end());
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !b.empty(); ++e) {
      std::size_t at = rng() % b.size();
      switch (rng() % 3) {
        case 0: b[at] = static_cast<std::uint8_t>(rng()); break;
        case 1: b.resize(at); break;
        default: b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng())); break;
      }
    }
    for (std::size_t offset : {std::size_t{0}, std::size_t{1}}) {
      auto copy = std::make_unique<std::uint8_t[]>(b.size() + offset);
      if (!b.empty()) std::memcpy(copy.get() + offset, b.data(), b.size());
      decode(std::span<const std::uint8_t>(copy.get() + offset, b.size()));
    }
  }
}

}  // namespace support
