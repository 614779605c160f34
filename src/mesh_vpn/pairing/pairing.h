// The value rules of device pairing: the non-empty pairing identifier, the device-name rule and
// the identity texts of the pairing family (exactly 43 characters, readable as an identity key,
// written in the canonical form). The host's fresh random values are in pairing/host.h.
//
//   auto id = pairing::require_identifier(bytes);          // `Protocol` "pairing identifier is empty"
//   auto key = pairing::check_identity_text(text);         // `Protocol` "invalid pairing identity"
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

}  // namespace mesh_vpn::pairing
