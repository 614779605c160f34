// The value rules of device pairing: the non-empty pairing identifier, the device-name rule, the
// identity texts of the pairing family (exactly 43 characters, readable as an identity key,
// written in the canonical form), the hexadecimal texts of identifiers and digests that the
// administration sends back, and the names of a failed pairing's failure byte. The host's fresh
// random values are in pairing/host.h.
//
//   auto id = pairing::require_identifier(bytes);          // `Protocol` "pairing identifier is empty"
//   auto key = pairing::check_identity_text(text);         // `Protocol` "invalid pairing identity"
//   auto pair_id = pairing::parse_identifier(body_text);   // 16 bytes from 32 hexadecimal digits
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/result.h"
#include "mesh_vpn/error.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"

namespace mesh_vpn::pairing {

// The identifier, or `Protocol` "pairing identifier is empty" when every byte is zero.
common::Result<std::array<std::uint8_t, 32>, VpnError> require_identifier(
    const std::array<std::uint8_t, 32>& identifier);
// True when some byte is not zero.
bool nonzero(std::span<const std::uint8_t> bytes);

// `Config` "device name is invalid" unless the name passes the display-name rule.
common::Result<void, VpnError> check_device_name(std::string_view name);

// `Protocol` "invalid pairing identity" unless 43 characters that read (leniently) as a valid
// key; "noncanonical pairing identity" when that key's text differs from the given one.
common::Result<relay_lib::crypto::asymmetric::IdentityKey, VpnError> check_identity_text(std::string_view text);

// An identifier (32 hexadecimal digits, either case) or a transcript digest (64) as bytes.
// `Protocol` "invalid pairing identifier" for another length, a byte outside ASCII or a character
// that is no hexadecimal digit; "pairing identifier is empty" when every byte is zero.
common::Result<std::array<std::uint8_t, 16>, VpnError> parse_identifier(std::string_view text);
common::Result<std::array<std::uint8_t, 32>, VpnError> parse_digest(std::string_view text);

// The failure byte of a failed pairing, as the host sends it to the device and the administration
// shows it. 2 is never sent; it and any byte beyond 6 read as `unspecified`.
enum class PairingFailure : std::uint8_t {
  Unspecified = 0,
  Capacity = 1,
  AccountNotLinked = 3,
  IdentityOwnership = 4,
  RegistrationUnavailable = 5,
  Rejected = 6,
};
// "unspecified", "capacity", "account_not_linked", "identity_ownership",
// "registration_unavailable", "rejected".
std::string_view failure_label(std::uint8_t failure);

}  // namespace mesh_vpn::pairing
