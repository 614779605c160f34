// The few operations on the Ed25519 curve that BoringSSL keeps out of its public API:
// checking that 32 bytes are the encoding of a curve point (RFC 8032 section 5.1.3) and mapping
// a point to the Montgomery u-coordinate of X25519 (RFC 7748 section 4.1).
//
//   if (auto u = edwards25519::montgomery_u(key_bytes)) x25519(shared, secret, u->data());
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace relay_lib::crypto::edwards25519 {

// True when `encoded` decodes as a compressed Edwards point: y below the field prime, x recoverable
// from y, and no "negative zero" x. Points of small order are accepted.
bool is_valid_point(std::span<const std::uint8_t, 32> encoded);

// u = (1 + y) / (1 − y) for a valid point, little-endian; nullopt when it is not a point.
std::optional<std::array<std::uint8_t, 32>> montgomery_u(std::span<const std::uint8_t, 32> encoded);

}  // namespace relay_lib::crypto::edwards25519
