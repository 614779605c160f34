/*
 * Checks and converts the values that pairing takes in from outside, returning an error instead of
 * a partly usable value. The two public hexadecimal parsers share one template that differs only
 * in byte count, and it applies the same all-zero test as the check on raw identifiers. Nothing
 * here keeps state, so the functions can be called in any order.
 */
#include "mesh_vpn/pairing/pairing.h"

#include <algorithm>

#include "common/result.h"
#include "relay_lib/schema/display_name.h"

namespace mesh_vpn::pairing {

namespace asymmetric = relay_lib::crypto::asymmetric;

// An empty span has no nonzero byte and gives false, so it counts as empty just like all zeros.
bool nonzero(std::span<const std::uint8_t> bytes) {
  return std::ranges::any_of(bytes, [](std::uint8_t b) { return b != 0; });
}

common::Result<std::array<std::uint8_t, 32>, VpnError> require_identifier(const std::array<std::uint8_t, 32>& identifier) {
  if (!nonzero(identifier)) return std::unexpected(VpnError::protocol("pairing identifier is empty"));
  return identifier;
}

common::Result<void, VpnError> check_device_name(std::string_view name) {
  if (!relay_lib::schema::validate_display_name(name)) return std::unexpected(VpnError::config("device name is invalid"));
  return {};
}

common::Result<asymmetric::IdentityKey, VpnError> check_identity_text(std::string_view text) {
  if (text.size() != 43) return std::unexpected(VpnError::protocol("invalid pairing identity"));
  auto key = asymmetric::parse_verifying_key(text);
  if (!key) return std::unexpected(VpnError::protocol("invalid pairing identity"));
  // The parser accepts more than one spelling of a key, so the key is encoded again and compared
  // with the input. This leaves one accepted text per key, and identities can be compared as
  // strings.
  if (asymmetric::encode_identity(*key) != text) {
    return std::unexpected(VpnError::protocol("noncanonical pairing identity"));
  }
  return *key;
}

namespace {

template <std::size_t N>
common::Result<std::array<std::uint8_t, N>, VpnError> parse_hex(std::string_view text) {
  const auto invalid = [] { return std::unexpected(VpnError::protocol("invalid pairing identifier")); };
  // The exact length keeps the indexing below in bounds: with N = 16 the last round reads
  // characters 30 and 31 of 32.
  if (text.size() != 2 * N) return invalid();
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    const int high = digit(text[2 * i]);
    const int low = digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return invalid();
    // The first digit of a pair is the high half: "a3" gives 10 and 3, so 10 << 4 | 3 = 163.
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  if (!nonzero(out)) return std::unexpected(VpnError::protocol("pairing identifier is empty"));
  return out;
}

}  // namespace

common::Result<std::array<std::uint8_t, 16>, VpnError> parse_identifier(std::string_view text) { return parse_hex<16>(text); }

common::Result<std::array<std::uint8_t, 32>, VpnError> parse_digest(std::string_view text) { return parse_hex<32>(text); }

std::string_view failure_label(std::uint8_t failure) {
  // The enum's underlying type is a byte, so casting any value is defined. One without an
  // enumerator, such as 2 or 7, matches no case and reaches the final return.
  switch (static_cast<PairingFailure>(failure)) {
    case PairingFailure::Capacity: return "capacity";
    case PairingFailure::AccountNotLinked: return "account_not_linked";
    case PairingFailure::IdentityOwnership: return "identity_ownership";
    case PairingFailure::RegistrationUnavailable: return "registration_unavailable";
    case PairingFailure::Rejected: return "rejected";
    case PairingFailure::Unspecified: break;
  }
  return "unspecified";
}

}  // namespace mesh_vpn::pairing
