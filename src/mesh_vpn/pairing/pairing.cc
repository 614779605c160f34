#include "mesh_vpn/pairing/pairing.h"

#include <algorithm>

#include "common/result.h"
#include "relay_lib/schema/display_name.h"

namespace mesh_vpn::pairing {

namespace asymmetric = relay_lib::crypto::asymmetric;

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
  if (asymmetric::encode_identity(*key) != text) {
    return std::unexpected(VpnError::protocol("noncanonical pairing identity"));
  }
  return *key;
}

}  // namespace mesh_vpn::pairing
