/*
 * Adds a nonce to a little-endian challenge byte by byte inside the scratch buffer, then trims
 * high zero bytes.
 */
#include "relay_lib/pow/computation.h"

#include <algorithm>

namespace relay_lib::pow::computation {

std::span<const std::uint8_t> candidate(std::span<const std::uint8_t> challenge, std::uint64_t nonce, Scratch& scratch) {
  // The sum is at most one byte longer than the longer of the challenge and the 8-byte nonce.
  std::size_t room = std::max<std::size_t>(challenge.size() + 1, 33);
  std::uint8_t* out = scratch.small.data();
  if (room > scratch.small.size()) {
    if (scratch.large.size() < room) scratch.large.resize(room);
    out = scratch.large.data();
  }
  std::copy(challenge.begin(), challenge.end(), out);
  std::size_t len = challenge.size();
  std::uint64_t running = nonce;
  // Each step carries into the next byte: challenge ff 01 plus nonce 2 gives 01 02, and the loop
  // stops once nothing is left to add.
  for (std::size_t i = 0; i < len && running != 0; ++i) {
    unsigned sum = static_cast<unsigned>(out[i]) + static_cast<unsigned>(running & 0xff);
    out[i] = static_cast<std::uint8_t>(sum);
    running = (running >> 8) + (sum >> 8);
  }
  while (running != 0) {
    out[len++] = static_cast<std::uint8_t>(running);
    running >>= 8;
  }
  while (len > 1 && out[len - 1] == 0) --len;
  // An empty challenge with nonce 0 still yields one zero byte.
  if (len == 0) {
    out[0] = 0;
    len = 1;
  }
  return {out, len};
}

}  // namespace relay_lib::pow::computation
