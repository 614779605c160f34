// The host's proof of identity to the product website: a short-lived compact token (JWS,
// EdDSA) that the host signs with its own signing identity and puts into its website requests.
// `identity_proof` serves the Home host runtime's calls (the caller gives the issue time and
// signs the body it sends); `api_token` serves the account link and reads the clock itself.
//
//   host_pairing::ProofContext context{runtime.host_identity, *signing_key, *origin};
//   auto token = host_pairing::identity_proof(context, "home:metadata", sha256_hex(body), now_seconds);
//   if (token) request.set("Authorization", "Bearer " + *token);
//   auto bearer = host_pairing::api_token(*signing_key, identity, origin, "home:register", receipt);
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "mesh_vpn/error.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"

namespace mesh_vpn::host_pairing {

// What a proof is made of, supplied by the caller's website client.
struct ProofContext {
  std::string_view host_identity;  // identity text of `key`: the token's issuer and subject
  const relay_lib::crypto::asymmetric::LocalSigningKey& key;
  std::string_view origin;  // the product website origin: the token's audience
};

// The token "<header>.<claims>.<signature>", each part URL-safe Base64 without padding: header
// {"alg":"EdDSA","typ":"JWT"}, claims iss, sub, aud, iat, exp = iat + 60, jti (a new random
// version-4 UUID), scope and receipt_sha256, in this order; the Ed25519 signature covers the
// first two parts joined by ".". `State` "system clock is invalid" when iat + 60 does not fit in
// 64 bits.
common::Result<std::string, VpnError> identity_proof(const ProofContext& context, std::string_view scope,
                                                                  std::string_view receipt_sha256,
                                                                  std::uint64_t issued_at);

// The same token for the account link, issued now: iss = sub = `subject`, aud = `origin` (the
// product website origin setting). Errors, all `State`: "system clock invalid" (a clock before
// 1970), "system time invalid" (iat + 60 beyond 64 bits), "pairing proof header invalid",
// "pairing proof invalid" (a text that cannot be written as JSON).
common::Result<std::string, VpnError> api_token(const relay_lib::crypto::asymmetric::LocalSigningKey& key,
                                                             std::string_view subject, std::string_view origin,
                                                             std::string_view scope, std::string_view receipt);
// `api_token` at the clock reading `now`.
common::Result<std::string, VpnError> api_token_at(
    const relay_lib::crypto::asymmetric::LocalSigningKey& key, std::string_view subject, std::string_view origin,
    std::string_view scope, std::string_view receipt, std::chrono::system_clock::time_point now);

// The SHA-256 digest of `bytes` as 64 lower-case hexadecimal digits: the receipt of a request
// body that a proof covers.
std::string sha256_hex(std::string_view bytes);

}  // namespace mesh_vpn::host_pairing
