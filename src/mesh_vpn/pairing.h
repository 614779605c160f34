// Identity texts of the pairing family: exactly 43 characters, readable as an identity key, and
// written in the canonical form.
//
//   auto key = pairing::check_identity_text(text);   // `Protocol` "invalid pairing identity"
#pragma once

#include <expected>
#include <string_view>

#include "mesh_vpn/error.h"
#include "relay_lib/crypto/asymmetric.h"

namespace mesh_vpn::pairing {

// `Protocol` "invalid pairing identity" unless 43 characters that read (leniently) as a valid
// key; "noncanonical pairing identity" when that key's text differs from the given one.
std::expected<relay_lib::crypto::asymmetric::IdentityKey, VpnError> check_identity_text(std::string_view text);

}  // namespace mesh_vpn::pairing
