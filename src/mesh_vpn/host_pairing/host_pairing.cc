#include "mesh_vpn/host_pairing/host_pairing.h"

#include <limits>

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "common/base64.h"
#include "common/hex.h"
#include "common/result.h"
#include "common/uuid.h"

namespace mesh_vpn::host_pairing {

namespace {

enum class EncodeFailure { Header, Claims };

// The token "<header>.<claims>.<signature>" for `iat` (which leaves room for exp = iat + 60).
common::Result<std::string, EncodeFailure> signed_token(const relay_lib::crypto::asymmetric::LocalSigningKey& key,
                                                       std::string_view subject, std::string_view audience,
                                                       std::string_view scope, std::string_view receipt,
                                                       std::uint64_t iat) {
  constexpr auto kNoPad = common::base64::kUrlSafeNoPad;
  std::string signing_input;
  try {
    signing_input = common::base64::encode(nlohmann::ordered_json{{"alg", "EdDSA"}, {"typ", "JWT"}}.dump(), kNoPad);
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(EncodeFailure::Header);
  }
  try {
    nlohmann::ordered_json claims;
    claims["iss"] = subject;
    claims["sub"] = subject;
    claims["aud"] = audience;
    claims["iat"] = iat;
    claims["exp"] = iat + 60;
    claims["jti"] = common::uuid::to_string(common::uuid::random_v4());
    claims["scope"] = scope;
    claims["receipt_sha256"] = receipt;
    // A text that is not UTF-8 cannot be written as JSON: the writer refuses it.
    // Appended in two steps: "." + a temporary string makes g++ 12 warn of an overlapping copy
    // (-Wrestrict) in an optimized build.
    signing_input += '.';
    signing_input += common::base64::encode(claims.dump(), kNoPad);
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(EncodeFailure::Claims);
  }
  auto signature = relay_lib::crypto::asymmetric::sign(
      key, std::span(reinterpret_cast<const std::uint8_t*>(signing_input.data()), signing_input.size()));
  return signing_input + "." + common::base64::encode(signature, kNoPad);
}

constexpr bool leaves_room_for_expiry(std::uint64_t iat) { return iat <= std::numeric_limits<std::uint64_t>::max() - 60; }

}  // namespace

common::Result<std::string, VpnError> identity_proof(const ProofContext& context, std::string_view scope,
                                                    std::string_view receipt_sha256, std::uint64_t issued_at) {
  if (!leaves_room_for_expiry(issued_at)) return std::unexpected(VpnError::state("system clock is invalid"));
  auto token = signed_token(context.key, context.host_identity, context.origin, scope, receipt_sha256, issued_at);
  if (!token) return std::unexpected(VpnError::state("cannot encode Ostrevane identity proof"));
  return std::move(*token);
}

common::Result<std::string, VpnError> api_token_at(const relay_lib::crypto::asymmetric::LocalSigningKey& key,
                                                  std::string_view subject, std::string_view origin,
                                                  std::string_view scope, std::string_view receipt,
                                                  std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch < std::chrono::system_clock::duration::zero()) {
    return std::unexpected(VpnError::from_message("system clock invalid"));
  }
  const auto iat = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  if (!leaves_room_for_expiry(iat)) return std::unexpected(VpnError::from_message("system time invalid"));
  auto token = signed_token(key, subject, origin, scope, receipt, iat);
  if (!token) {
    return std::unexpected(VpnError::from_message(token.error() == EncodeFailure::Header ? "pairing proof header invalid"
                                                                                         : "pairing proof invalid"));
  }
  return std::move(*token);
}

common::Result<std::string, VpnError> api_token(const relay_lib::crypto::asymmetric::LocalSigningKey& key,
                                               std::string_view subject, std::string_view origin,
                                               std::string_view scope, std::string_view receipt) {
  return api_token_at(key, subject, origin, scope, receipt, std::chrono::system_clock::now());
}

std::string sha256_hex(std::string_view bytes) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), digest.data());
  return common::hex::encode(digest);
}

}  // namespace mesh_vpn::host_pairing
