/*
 * Checks the signed tokens a host presents to the website, from the claims down to the signature
 * bytes. `identity_proof` is given the issue time as a number, `api_token_at` takes a clock
 * reading, and `api_token` reads the live clock. The tests split a token at its dots, decode the
 * parts and verify the signature with the same Ed25519 call a receiver could use. `Signer`
 * supplies a new key for each test, so claims are compared with that signer's own identity and not
 * with a fixed text.
 */
#include "mesh_vpn/host_pairing/host_pairing.h"

#include <openssl/curve25519.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/uuid.h"

namespace host_pairing_host_pairing_test {
namespace asymmetric = relay_lib::crypto::asymmetric;
using mesh_vpn::host_pairing::identity_proof;
using mesh_vpn::host_pairing::ProofContext;

// Splits at every dot and keeps empty parts, so n dots give n + 1 parts. For "ab.cd.ef" the loop
// finds dots at 2 and 5 and stores "ab" and "cd"; the tail from 6 is "ef". A token with a stray
// dot therefore fails the count of 3.
std::vector<std::string> parts_of(const std::string& token) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (auto dot = token.find('.'); dot != std::string::npos; dot = token.find('.', start)) {
    parts.push_back(token.substr(start, dot - start));
    start = dot + 1;
  }
  parts.push_back(token.substr(start));
  return parts;
}

// Uses EXPECT because ASSERT needs a function that returns void. A part that does not decode gives
// an empty string, which then fails the caller's size check or JSON parse.
std::string decoded(const std::string& part) {
  auto bytes = common::base64::decode(part, common::base64::kUrlSafeNoPad);
  EXPECT_TRUE(bytes) << part;
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// The order of the members matters: `identity` is computed from `key`, so `key` must be declared
// first.
struct Signer {
  std::shared_ptr<const asymmetric::LocalSigningKey> key = asymmetric::generate_signing_key().first;
  std::string identity = asymmetric::encode_identity(key->identity());
  ProofContext context() const { return {identity, *key, "https://website.test"}; }
};

TEST(IdentityProof, IsACompactEdDsaTokenOverOrderedClaims) {
  Signer signer;
  const std::string receipt(64, 'a');
  auto token = identity_proof(signer.context(), "home:metadata", receipt, 1700000000);
  ASSERT_TRUE(token) << token.error().text();
  auto parts = parts_of(*token);
  ASSERT_EQ(parts.size(), 3u);
  // Compared as encoded text, so even a reordered member or an added space in the header would
  // fail.
  EXPECT_EQ(parts[0], "eyJhbGciOiJFZERTQSIsInR5cCI6IkpXVCJ9");

  // The ordered JSON type keeps members as they were read. The default type sorts them by name and
  // would hide a change of order.
  auto claims = nlohmann::ordered_json::parse(decoded(parts[1]));
  std::vector<std::string> order;
  for (const auto& [name, value] : claims.items()) order.push_back(name);
  EXPECT_EQ(order, (std::vector<std::string>{"iss", "sub", "aud", "iat", "exp", "jti", "scope", "receipt_sha256"}));
  EXPECT_EQ(claims["iss"], signer.identity);
  EXPECT_EQ(claims["sub"], signer.identity);
  EXPECT_EQ(claims["aud"], "https://website.test");
  EXPECT_EQ(claims["iat"], 1700000000u);
  // The token lives 60 seconds: 1700000000 + 60.
  EXPECT_EQ(claims["exp"], 1700000060u);
  EXPECT_EQ(claims["scope"], "home:metadata");
  EXPECT_EQ(claims["receipt_sha256"], receipt);
  std::string jti = claims["jti"];
  auto uuid = common::uuid::parse(jti);
  ASSERT_TRUE(uuid) << jti;
  // Parsing and printing again must give the same text, which rules out other spellings of the
  // same UUID.
  EXPECT_EQ(common::uuid::to_string(*uuid), jti) << "hyphenated lower case";
  // The version is the high half of byte 6, so a byte such as 0x4a gives 4 after the shift.
  EXPECT_EQ((*uuid)[6] >> 4, 4) << "version 4";

  // The key the website takes from `iss` verifies the signature over the first two parts.
  auto issuer = asymmetric::decode_key_text(claims["iss"].get<std::string>());
  ASSERT_TRUE(issuer);
  // ED25519_verify takes bare pointers and reads 32 key bytes and 64 signature bytes. Both sizes
  // must be asserted before it is called, or a short value would be read past its end.
  ASSERT_EQ(issuer->size(), 32u);
  std::string signature = decoded(parts[2]);
  ASSERT_EQ(signature.size(), 64u);
  // The signature covers the encoded parts with their dot, not the decoded JSON.
  std::string input = parts[0] + "." + parts[1];
  auto verify = [&](const std::string& message) {
    return ED25519_verify(reinterpret_cast<const std::uint8_t*>(message.data()), message.size(),
                          reinterpret_cast<const std::uint8_t*>(signature.data()), issuer->data()) == 1;
  };
  EXPECT_TRUE(verify(input));
  EXPECT_FALSE(verify(input + "x"));

  Signer other;  // another host's key does not verify it
  ASSERT_TRUE(ED25519_verify(reinterpret_cast<const std::uint8_t*>(input.data()), input.size(),
                             reinterpret_cast<const std::uint8_t*>(signature.data()),
                             other.key->identity().bytes().data()) == 0);
}

// Signer, scope, receipt and second are all equal, so only `jti` can tell the two apart. Ed25519
// signatures are deterministic: the second one differs because the signed text does.
TEST(IdentityProof, TwoProofsOfOneSecondDiffer) {
  Signer signer;
  auto first = identity_proof(signer.context(), "home:device-pairing", "r", 5);
  auto second = identity_proof(signer.context(), "home:device-pairing", "r", 5);
  ASSERT_TRUE(first && second);
  EXPECT_NE(parts_of(*first)[1], parts_of(*second)[1]) << "jti";
  EXPECT_NE(parts_of(*first)[2], parts_of(*second)[2]);
}

TEST(IdentityProof, ExpiryMustFitIn64Bits) {
  Signer signer;
  // Adding 60 gives 18446744073709551616, one more than 64 bits hold. The issue time one second
  // lower, used below, ends exactly on the largest value, 18446744073709551615.
  auto late = identity_proof(signer.context(), "home:metadata", "r", 18446744073709551556u);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), mesh_vpn::VpnError::Kind::State);
  EXPECT_EQ(late.error().detail(), "system clock is invalid");
  auto last = identity_proof(signer.context(), "home:metadata", "r", 18446744073709551555u);
  ASSERT_TRUE(last);
  auto claims = nlohmann::ordered_json::parse(decoded(parts_of(*last)[1]));
  // Read as an unsigned integer, since a double cannot hold this value exactly.
  EXPECT_EQ(claims["exp"].get<std::uint64_t>(), 18446744073709551615u);
}

TEST(IdentityProof, TextThatIsNotUtf8CannotBeEncoded) {
  Signer signer;
  // The byte 0xff occurs nowhere in UTF-8, so the claims cannot be written as JSON. The failure
  // must come back as an error result.
  auto proof = identity_proof(signer.context(), "home:\xff", "r", 5);
  ASSERT_FALSE(proof);
  EXPECT_EQ(proof.error().detail(), "cannot encode Ostrevane identity proof");
}

TEST(ApiToken, TakesItsIssueTimeFromTheClock) {
  Signer signer;
  using std::chrono::system_clock;
  // 999 ms past the second: rounding would give 1700000001, dropping the fraction gives
  // 1700000000.
  const auto now = system_clock::time_point(std::chrono::seconds(1700000000)) + std::chrono::milliseconds(999);
  auto token = mesh_vpn::host_pairing::api_token_at(*signer.key, signer.identity, "https://website.test",
                                                    "home:register", std::string(64, 'b'), now);
  ASSERT_TRUE(token) << token.error().text();
  auto parts = parts_of(*token);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], "eyJhbGciOiJFZERTQSIsInR5cCI6IkpXVCJ9");
  auto claims = nlohmann::ordered_json::parse(decoded(parts[1]));
  // Comparing the dumped text checks order, values and the absence of further claims at once.
  // `jti` is random, so it is copied from the token itself.
  EXPECT_EQ(claims.dump(), nlohmann::ordered_json({{"iss", signer.identity},
                                                   {"sub", signer.identity},
                                                   {"aud", "https://website.test"},
                                                   {"iat", 1700000000u},
                                                   {"exp", 1700000060u},
                                                   {"jti", claims["jti"]},
                                                   {"scope", "home:register"},
                                                   {"receipt_sha256", std::string(64, 'b')}})
                               .dump())
      << "the fraction of the second is dropped";
  std::string signature = decoded(parts[2]);
  std::string input = parts[0] + "." + parts[1];
  ASSERT_EQ(signature.size(), 64u);
  EXPECT_EQ(ED25519_verify(reinterpret_cast<const std::uint8_t*>(input.data()), input.size(),
                           reinterpret_cast<const std::uint8_t*>(signature.data()),
                           signer.key->identity().bytes().data()),
            1);
  for (const auto& part : parts) EXPECT_EQ(part.find_first_of("+/="), std::string::npos) << part;

  // The live clock gives a token of now.
  auto live = mesh_vpn::host_pairing::api_token(*signer.key, signer.identity, "https://website.test",
                                                "home:pairing-inbox", "r");
  ASSERT_TRUE(live);
  auto live_claims = nlohmann::ordered_json::parse(decoded(parts_of(*live)[1]));
  // Read after the token was made, so it can be slightly later than `iat`; the 5 seconds of
  // tolerance absorb that.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(live_claims["iat"].get<double>(), static_cast<double>(seconds), 5.0);
}

TEST(ApiToken, Failures) {
  Signer signer;
  using std::chrono::system_clock;
  // One second before the epoch has no unsigned form and is refused. The epoch itself, tested
  // next, is the lowest time accepted.
  auto early = mesh_vpn::host_pairing::api_token_at(*signer.key, signer.identity, "https://website.test",
                                                    "home:register", "r", system_clock::time_point(-std::chrono::seconds(1)));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind(), mesh_vpn::VpnError::Kind::State);
  EXPECT_EQ(early.error().detail(), "system clock invalid");
  auto epoch = mesh_vpn::host_pairing::api_token_at(*signer.key, signer.identity, "https://website.test",
                                                    "home:register", "r", system_clock::time_point());
  EXPECT_TRUE(epoch);
  // 0xc3 opens a two-byte UTF-8 sequence that never continues. The error text here differs from
  // the one `identity_proof` gives for the same kind of failure.
  auto unencodable = mesh_vpn::host_pairing::api_token_at(*signer.key, "\xc3", "https://website.test", "home:register",
                                                          "r", system_clock::time_point());
  ASSERT_FALSE(unencodable);
  EXPECT_EQ(unencodable.error().detail(), "pairing proof invalid");
}

}  // namespace host_pairing_host_pairing_test
