#include "relay_lib/circuit/target_identity.h"

#include "relay_lib/crypto/asymmetric/asymmetric.h"

namespace relay_lib::circuit {

common::Result<TargetIdentity, std::string> parse_target_identity(std::string_view text) {
  auto key = crypto::asymmetric::parse_verifying_key(text);
  if (!key) return std::unexpected("Invalid circuit target identity: " + key.error());
  return TargetIdentity{.text = std::string(text), .canonical = crypto::asymmetric::encode_identity(*key) == text};
}

}  // namespace relay_lib::circuit
