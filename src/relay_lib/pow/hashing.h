// The proof-of-work kernels: the express (keyed BLAKE3) and normal (Argon2d, version 0x13)
// digests of a nonce, their zero-bit counts, the two mining loops and the check of a claimed nonce.
//
//   std::atomic<bool> abandon{false};                  // set by another thread to stop mining
//   auto nonce = pow::hashing::mine_express(n_bits, challenge, 0, abandon);
//   bool ok = pow::hashing::verify_work({challenge, difficulty}, *nonce);
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/blake3.h"
#include "common/result.h"
#include "relay_lib/pow/difficulty.h"

namespace relay_lib::pow::hashing {

using Challenge = std::array<std::uint8_t, 32>;
using difficulty::Difficulty;

// What a block hands to the kernels: its 32-byte mining challenge and its difficulty.
struct WorkInput {
  Challenge challenge{};
  Difficulty difficulty;
};

// A mining loop that stopped without a winning nonce: its text and the nonce it had reached.
struct MiningFailure {
  std::string text;
  std::uint64_t nonce = 0;
};

// The BLAKE3 key-derivation hasher under the express proof-of-work context, made once per
// process; copy it for every use.
const common::Blake3& express_hasher();

// Zero bits counted from the first byte forwards (express digests) or from the last byte
// backwards (normal digests, read as little-endian numbers).
std::uint32_t zero_bits_from_first(std::span<const std::uint8_t> digest);
std::uint32_t zero_bits_from_last(std::span<const std::uint8_t> digest);

// The keyed BLAKE3 hash of the nonce's 8 little-endian bytes under the 32-byte express key.
common::Blake3::Digest express_digest(const Challenge& key, std::uint64_t nonce);

// The Argon2d parameters of one normal-mode job, with the memory it reuses for every nonce.
class Argon2Context {
 public:
  // "invalid Argon2 parameters: " and the library's text when a standard minimum is not met.
  static common::Result<std::unique_ptr<Argon2Context>, std::string> create(const Difficulty& difficulty);
  ~Argon2Context();
  Argon2Context(const Argon2Context&) = delete;
  Argon2Context& operator=(const Argon2Context&) = delete;

  const Difficulty& difficulty() const { return difficulty_; }

 private:
  friend common::Result<std::span<const std::uint8_t>, std::string> argon2_digest(Argon2Context& context,
                                                                                 std::span<const std::uint8_t> candidate);
  explicit Argon2Context(const Difficulty& difficulty);

  Difficulty difficulty_;
  std::size_t memory_bytes_ = 0;
  std::uint8_t* large_ = nullptr;  // 64-byte aligned, when more than 8 blocks are needed
  alignas(64) std::array<std::uint8_t, 8 * 1024> small_{};
  std::array<std::uint8_t, 32> out_{};
};

// The `hash_len_chars`-byte Argon2d digest of the candidate, salted with the first 16 bytes of its
// BLAKE3 digest; a view into the context valid until its next use. "Argon2 hashing failed: " and the
// library's text on failure.
common::Result<std::span<const std::uint8_t>, std::string> argon2_digest(Argon2Context& context,
                                                                        std::span<const std::uint8_t> candidate);

// The express miner: the first nonce from `start` whose express digest has `n_bits` zero bits.
// Reads `abandon` before every try.
common::Result<std::uint64_t, MiningFailure> mine_express(std::uint32_t n_bits, const Challenge& key, std::uint64_t start,
                                                         const std::atomic<bool>& abandon);

// The normal-mode miner; `attempts`, when given, counts the nonces tried.
common::Result<std::uint64_t, MiningFailure> mine_argon2(const Difficulty& difficulty, const Challenge& challenge,
                                                        std::uint64_t start, const std::atomic<bool>& abandon,
                                                        std::uint64_t* attempts = nullptr);

// How many Argon2 digests this process has computed.
std::uint64_t argon2_evaluations();

// True when `nonce` meets the work input's difficulty in its mode; any error gives false.
bool verify_work(const WorkInput& input, std::uint64_t nonce);

}  // namespace relay_lib::pow::hashing
