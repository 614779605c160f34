#include "quic/core/chacha_rng.h"

#include <openssl/rand.h>

#include <bit>

#include "common/random.h"
#include "quic/core/assert.h"

namespace quic::core {
namespace {

void quarter_round(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 7);
}

bool rand_bytes(std::span<std::uint8_t> out) { return RAND_bytes(out.data(), out.size()) == 1; }

}  // namespace

template <int Rounds>
ChaChaGenerator<Rounds>::ChaChaGenerator(const Seed& seed) {
  state_[0] = 0x61707865;  // "expand 32-byte k"
  state_[1] = 0x3320646e;
  state_[2] = 0x79622d32;
  state_[3] = 0x6b206574;
  for (std::size_t i = 0; i < 8; ++i) {
    state_[4 + i] = std::uint32_t{seed[4 * i]} | std::uint32_t{seed[4 * i + 1]} << 8 |
                    std::uint32_t{seed[4 * i + 2]} << 16 | std::uint32_t{seed[4 * i + 3]} << 24;
  }
  // Words 12 and 13 count blocks, 14 and 15 name the stream (0).
}

template <int Rounds>
ChaChaGenerator<Rounds>::~ChaChaGenerator() {
  common::random::wipe({reinterpret_cast<std::uint8_t*>(state_.data()), sizeof state_});
  common::random::wipe({reinterpret_cast<std::uint8_t*>(block_.data()), sizeof block_});
}

template <int Rounds>
typename ChaChaGenerator<Rounds>::Seed ChaChaGenerator<Rounds>::system_seed() { return seed_from(rand_bytes); }

template <int Rounds>
typename ChaChaGenerator<Rounds>::Seed ChaChaGenerator<Rounds>::seed_from(SeedSource source) {
  Seed seed{};
  if (!source(seed)) assertion_failed("failed to seed random number generator from system");
  return seed;
}

template <int Rounds>
void ChaChaGenerator<Rounds>::refill() {
  block_ = state_;
  for (int i = 0; i < Rounds / 2; ++i) {
    quarter_round(block_, 0, 4, 8, 12);
    quarter_round(block_, 1, 5, 9, 13);
    quarter_round(block_, 2, 6, 10, 14);
    quarter_round(block_, 3, 7, 11, 15);
    quarter_round(block_, 0, 5, 10, 15);
    quarter_round(block_, 1, 6, 11, 12);
    quarter_round(block_, 2, 7, 8, 13);
    quarter_round(block_, 3, 4, 9, 14);
  }
  for (std::size_t i = 0; i < 16; ++i) block_[i] += state_[i];
  if (++state_[12] == 0) ++state_[13];
  index_ = 0;
}

template <int Rounds>
std::uint32_t ChaChaGenerator<Rounds>::next_u32() {
  if (index_ == block_.size()) refill();
  return block_[index_++];
}

template <int Rounds>
std::uint64_t ChaChaGenerator<Rounds>::next_u64() {
  const std::uint64_t low = next_u32();
  return std::uint64_t{next_u32()} << 32 | low;
}

template <int Rounds>
void ChaChaGenerator<Rounds>::fill(std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < out.size(); i += 4) {
    const std::uint32_t word = next_u32();
    for (std::size_t j = 0; j < 4 && i + j < out.size(); ++j) out[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
  }
}

template <int Rounds>
std::uint64_t ChaChaGenerator<Rounds>::uniform(std::uint64_t low, std::uint64_t high) {
  check(low < high, "empty random range");
  const std::uint64_t range = high - low;
  // Rejects the few lowest values that would make the remainder uneven.
  const std::uint64_t threshold = (0 - range) % range;
  for (;;) {
    const std::uint64_t x = next_u64();
    if (x >= threshold) return low + x % range;
  }
}

template class ChaChaGenerator<12>;
template class ChaChaGenerator<20>;

}  // namespace quic::core
