#include "relay_lib/schema/session_onion.h"

#include <limits>

#include "common/result.h"
#include "relay_lib/schema/wire_envelope.h"

namespace relay_lib::schema::session_onion {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kBlockLimit = 1'048'576, kReceiveLimit = 1'049'088, kLayeredLimit = std::uint64_t{1} << 31;
constexpr std::size_t kMaxActiveHops = 12;

// a + b + ..., none on overflow.
template <typename... T>
bool add(std::uint64_t& out, T... terms) {
  std::uint64_t sum = 0;
  for (std::uint64_t t : {static_cast<std::uint64_t>(terms)...})
    if (__builtin_add_overflow(sum, t, &sum)) return false;
  out = sum;
  return true;
}

std::unexpected<std::string> fail(const char* text) { return std::unexpected(std::string(text)); }

}  // namespace

common::Result<std::uint64_t, std::string> size_bound(const RouteLengths& route, std::uint64_t a, std::uint64_t b) {
  std::uint64_t c = route.active_hops, raw = 0, bound = 0;
  for (std::uint64_t k = c; k >= 1; --k) {
    std::uint64_t e = k + 1 < route.entry_lengths.size() ? route.entry_lengths[k + 1] : route.target_length;
    if (!add(raw, raw, e, 92)) return fail("session onion raw size overflow");
    std::uint64_t layer;
    if (!add(layer, bound, e) || layer > kMax - 33) return fail("session onion layer size bound overflow");
    if (!add(bound, layer, 165)) return fail("session onion hop size bound overflow");
  }
  if (c == 0) return fail("session route has no active hops");
  std::uint64_t ciphertext;
  if (!add(ciphertext, a, 60)) return fail("session ciphertext size bound overflow");
  std::uint64_t block;
  if (!add(block, raw, ciphertext, b, 45)) return fail("session block raw size overflow");
  if (block > kBlockLimit) return fail("session block raw payload exceeds the block size limit");
  std::uint64_t packet;
  if (c > kMax / 64 - 1 || !add(packet, block, b, raw, 64 * (c + 1))) return fail("session packet raw size overflow");
  if (packet > kReceiveLimit) return fail("session packet raw payload exceeds the receive limit");
  std::uint64_t layered;
  if (!add(layered, bound, ciphertext, b, 181) || layered > kLayeredLimit) return fail("session block size bound overflow");
  using Error = wire_envelope::SessionEnvelopeError;
  if (c > kMaxActiveHops) return std::unexpected(Error{.kind = Error::Kind::InvalidProofCount, .number = c + 1}.text());
  std::uint64_t result;
  if (!add(result, layered, b, bound, raw, 104, 40 * (c + 1))) return std::unexpected(Error{.kind = Error::Kind::SizeOverflow}.text());
  return result;
}

}  // namespace relay_lib::schema::session_onion
