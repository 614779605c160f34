// Seeded, bounded mutation runs over a decoder. Each mutated input is handed over twice, in
// exact-size copies: one that ends at an unreadable page (support/guarded_buffer.h), so that a
// read past the end faults with or without a sanitizer, and one on the heap that starts at the
// other parity of address (at its allocation's start or one byte in), so that between the two a
// typed load of a misaligned field is seen by UndefinedBehaviorSanitizer, and a read before the
// start by AddressSanitizer.
//
//   support::mutate(frame, 1, [](std::span<const std::uint8_t> b) { (void)decode(b); });
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "support/guarded_buffer.h"

namespace support {

template <typename F>
void mutate(std::span<const std::uint8_t> seed_input, std::uint32_t seed, F&& decode, int rounds = 1500) {
  std::mt19937 rng(seed);  // reproducible test input, not key material
  GuardedBuffer guarded(seed_input.size() + 4);  // an input grows by at most one byte an edit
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
    auto at_page = guarded.hold(b);
    decode(at_page);
    const std::size_t offset = reinterpret_cast<std::uintptr_t>(at_page.data()) % 2 == 0 ? 1 : 0;
    auto copy = std::make_unique<std::uint8_t[]>(b.size() + offset);
    if (!b.empty()) std::memcpy(copy.get() + offset, b.data(), b.size());
    decode(std::span<const std::uint8_t>(copy.get() + offset, b.size()));
  }
}

}  // namespace support
