/*
 * Hashes bytes under a 128-bit key: hash13 mixes the key into four words, absorbs the input eight
 * bytes at a time, then one closing word, and folds the state into 64 bits.
 */
#include "common/siphash.h"

#include <bit>
#include <cstring>

#include "common/random.h"

namespace common::siphash {
namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();  // one compression round
    v0 ^= m;
  }
};

// Builds the word by shifts, so the hash is the same on any host byte order; n must not exceed 8,
// and 0 gives 0.
std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

}  // namespace

Key Key::random() {
  Key key;
  key.k0 = common::random::u64();
  key.k1 = common::random::u64();
  return key;
}

std::uint64_t hash13(const Key& key, std::span<const std::uint8_t> input) {
  State s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL, key.k0 ^ 0x6c7967656e657261ULL,
          key.k1 ^ 0x7465646279746573ULL};
  const std::size_t whole = input.size() & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) s.absorb(load_le(input.data() + i, 8));
  // The top byte holds the length mod 256, the 0 to 7 left-over bytes sit below it: 11 input bytes
  // give one whole block, then 3 bytes with length 11. Empty input still absorbs this word.
  std::uint64_t last = (std::uint64_t{input.size()} & 0xff) << 56;
  last |= load_le(input.data() + whole, input.size() - whole);
  s.absorb(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) s.round();  // three finalisation rounds
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace common::siphash
