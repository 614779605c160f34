// The proof-of-work difficulty of a block: Argon2d (normal) or BLAKE3 (express) mode, its costs,
// the zero bits the proof digest must show, and its 13-byte wire form inside a block.
//
//   auto d = difficulty::from_block_bytes(diff_bytes, express_byte);   // validated
//   if (d) { auto bytes = d->wire_bytes(); double work = d->expected_work(); }
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "common/result.h"

namespace relay_lib::pow::difficulty {

inline constexpr std::size_t kWireSize = 13;
using WireBytes = std::array<std::uint8_t, kWireSize>;

// The work of one proof as an unsigned 128-bit number, saturating.
__extension__ typedef unsigned __int128 Work;
// The decimal text of a work value, in full.
std::string work_text(Work work);

struct Difficulty {
  bool express = false;
  std::uint32_t t_cost = 0;
  std::uint32_t m_cost = 0;
  std::uint8_t p_cost = 0;
  std::uint8_t n_bits = 0;
  std::uint8_t hash_len_chars = 0;
  std::uint8_t compression_level = 0;
  std::uint8_t compression_type = 0;

  // The range checks of both modes; the first failing check gives its text.
  common::Result<void, std::string> validate() const;
  // `t_cost` and `m_cost` little-endian, then the five one-byte members; `express` is not part of it.
  WireBytes wire_bytes() const;
  // The expected work of one proof: 2^n_bits, times t_cost and m_cost in normal mode.
  double expected_work() const;
  // The same measure exactly: 2^n_bits (2^128 - 1 from 128 bits), times t_cost and m_cost in
  // normal mode, each product saturating.
  Work work() const;

  friend bool operator==(const Difficulty&, const Difficulty&) = default;
};

// Reads the first 13 bytes of a block's `diff` with its `express` byte and validates the result.
common::Result<Difficulty, std::string> from_block_bytes(std::span<const std::uint8_t> diff, std::uint8_t express);
// The configured mode number: 0 normal, 1 express, anything else "unsupported proof-of-work mode".
common::Result<bool, std::string> express_from_mode(std::uint8_t mode);

}  // namespace relay_lib::pow::difficulty
