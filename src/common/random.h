// The crypto random source (BoringSSL's RAND_bytes): the only source of keys, nonces, tokens,
// connection IDs and identifiers in the process.
//
//   std::array<std::uint8_t, 16> id;
//   common::random::fill(id);
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace common::random {

// Fills `out` with cryptographically secure random bytes. BoringSSL's generator does not fail
// once the process runs; a failure would end the process.
void fill(std::span<std::uint8_t> out);

template <std::size_t N>
std::array<std::uint8_t, N> bytes() {
  std::array<std::uint8_t, N> out;
  fill(out);
  return out;
}

// Eight bytes of the same source, drawn in bulk a block at a time for the calling thread: never
// the same bytes to two draws, two threads, or a parent and its forked child.
std::uint64_t u64();

// Overwrites a secret buffer with zeros in a way the compiler cannot drop.
void wipe(std::span<std::uint8_t> secret);

}  // namespace common::random
