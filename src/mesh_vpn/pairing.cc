/*
 * Accepts exactly one spelling of each identity key, by checking length, parsing and re-encoding.
 */
#include "mesh_vpn/pairing.h"

namespace mesh_vpn::pairing {

namespace asymmetric = relay_lib::crypto::asymmetric;

std::expected<asymmetric::IdentityKey, VpnError> check_identity_text(std::string_view text) {
  if (text.size() != 43) return std::unexpected(VpnError::protocol("invalid pairing identity"));
  auto key = asymmetric::parse_verifying_key(text);
  if (!key) return std::unexpected(VpnError::protocol("invalid pairing identity"));
  // Different texts may parse to the same key, so only the one the encoder writes passes.
  if (asymmetric::encode_identity(*key) != text) {
    return std::unexpected(VpnError::protocol("noncanonical pairing identity"));
  }
  return *key;
}

}  // namespace mesh_vpn::pairing
