// The candidate that the normal-mode proof of work hashes for one nonce: the little-endian sum
// of the challenge and the nonce, in its shortest form.
//
//   pow::computation::Scratch scratch;                 // once per mining job
//   auto bytes = pow::computation::candidate(challenge, nonce, scratch);
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace relay_lib::pow::computation {

// Room for one candidate; challenges of up to 32 bytes need no allocation.
struct Scratch {
  std::array<std::uint8_t, 33> small{};
  std::vector<std::uint8_t> large;
};

// The candidate bytes for `nonce`, a view into `scratch` valid until its next use.
std::span<const std::uint8_t> candidate(std::span<const std::uint8_t> challenge, std::uint64_t nonce, Scratch& scratch);

}  // namespace relay_lib::pow::computation
