#include "mesh_vpn/host_pairing/host_pairing.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/uuid.h"

namespace mesh_vpn::host_pairing {

std::expected<std::string, VpnError> identity_proof(const ProofContext& context, std::string_view scope,
                                                    std::string_view receipt_sha256, std::uint64_t issued_at) {
  if (issued_at > std::numeric_limits<std::uint64_t>::max() - 60) {
    return std::unexpected(VpnError::state("system clock is invalid"));
  }
  std::string signing_input;
  try {
    nlohmann::ordered_json header{{"alg", "EdDSA"}, {"typ", "JWT"}};
    nlohmann::ordered_json claims;
    claims["iss"] = context.host_identity;
    claims["sub"] = context.host_identity;
    claims["aud"] = context.origin;
    claims["iat"] = issued_at;
    claims["exp"] = issued_at + 60;
    claims["jti"] = common::uuid::to_string(common::uuid::random_v4());
    claims["scope"] = scope;
    claims["receipt_sha256"] = receipt_sha256;
    // A text that is not UTF-8 cannot be written as JSON: the writer refuses it.
    signing_input = common::base64::encode(header.dump(), common::base64::kUrlSafeNoPad) + "." +
                    common::base64::encode(claims.dump(), common::base64::kUrlSafeNoPad);
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(VpnError::state("cannot encode Ostrevane identity proof"));
  }
  auto signature = relay_lib::crypto::asymmetric::sign(
      context.key, std::span(reinterpret_cast<const std::uint8_t*>(signing_input.data()), signing_input.size()));
  return signing_input + "." + common::base64::encode(signature, common::base64::kUrlSafeNoPad);
}

}  // namespace mesh_vpn::host_pairing
