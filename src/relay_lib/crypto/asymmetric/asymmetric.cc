#include "relay_lib/crypto/asymmetric/asymmetric.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <openssl/curve25519.h>
#include <openssl/sha.h>

#include "common/base64.h"
#include "common/cache.h"
#include "common/random.h"
#include "common/result.h"
#include "common/utf8.h"
#include "relay_lib/crypto/edwards25519.h"

namespace relay_lib::crypto::asymmetric {

std::string IdentityKey::text() const { return encode_identity(*this); }

std::string encode_identity(const IdentityKey& identity) { return std::string(IdentityText(identity).view()); }

IdentityText::IdentityText(const IdentityKey& identity) {
  static_assert(common::base64::encoded_size(32, common::base64::kUrlSafeNoPad) == kLength);
  common::base64::encode_into(identity.as_span(), common::base64::kUrlSafeNoPad, chars_);
}

std::optional<IdentityText> IdentityText::of_text(std::string_view text) {
  if (text.size() != kLength) return std::nullopt;
  IdentityText held;
  std::copy(text.begin(), text.end(), held.chars_.begin());
  return held;
}

std::string encode_key_text(std::span<const std::uint8_t> bytes) {
  return common::base64::encode(bytes, common::base64::kUrlSafeNoPad);
}

namespace {

std::string_view key_text_symbols(std::string_view text) {
  std::string_view rest = common::utf8::trim_white_space(text);
  while (!rest.empty() && rest.back() == '=') rest.remove_suffix(1);
  return rest;
}

// decode_key_text for a text of 32 bytes, without allocating. The decoded length follows from
// the count of symbols alone, so a text that either alphabet reads as 32 bytes is one that
// decode_key_text reads the same way; anything else is left to it (and its error).
std::optional<std::array<std::uint8_t, 32>> decode_key_text_32(std::string_view text) {
  const std::string_view rest = key_text_symbols(text);
  std::array<std::uint8_t, 32> out;
  if (common::base64::decode_into(rest, common::base64::kUrlSafeNoPad, out) ||
      common::base64::decode_into(rest, common::base64::kStandardNoPad, out))
    return out;
  return std::nullopt;
}

}  // namespace

common::Result<std::vector<std::uint8_t>, std::string> decode_key_text(std::string_view text) {
  const std::string_view rest = key_text_symbols(text);
  if (auto url = common::base64::decode(rest, common::base64::kUrlSafeNoPad)) return url;
  return common::base64::decode(rest, common::base64::kStandardNoPad);
}

namespace {

// Every received envelope names its sender's key, so the same few keys are read again and again,
// and a point check with its field inversion is costly. The outcome is a function of the 32 bytes
// alone, refusals included: cached by them, bounded, so a flood of new keys costs no more than it
// did before. Never destroyed: a thread still running at exit may read a key.
using PointCache = common::Cache<std::array<std::uint8_t, 32>, std::optional<X25519Key>>;

PointCache& point_cache() {
  static PointCache& cache = *new PointCache(4'096, PointCache::Expiry::TimeToIdle, common::Duration::from_secs(600));
  return cache;
}

}  // namespace

common::Result<IdentityKey, std::string> verifying_key_from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 32) return std::unexpected(std::string("Invalid key length"));
  std::array<std::uint8_t, 32> encoded;
  std::copy(bytes.begin(), bytes.end(), encoded.begin());
  // Checked outside the cache's lock, so that threads reading new keys do not queue on one another.
  std::optional<X25519Key> u;
  if (auto cached = point_cache().get(encoded)) {
    u = *cached;
  } else {
    u = edwards25519::montgomery_u(encoded);
    point_cache().insert(encoded, u);
  }
  if (!u) return std::unexpected(std::string("Invalid Ed25519 public key"));
  IdentityKey key;
  std::copy(bytes.begin(), bytes.end(), key.bytes_.begin());
  key.montgomery_ = *u;
  return key;
}

common::Result<IdentityKey, std::string> parse_verifying_key(std::string_view text) {
  if (auto fixed = decode_key_text_32(text)) return verifying_key_from_bytes(*fixed);
  auto bytes = decode_key_text(text);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() != 32) return std::unexpected(std::string("Invalid key length"));
  return verifying_key_from_bytes(*bytes);
}

common::Result<std::array<std::uint8_t, 32>, std::monostate> parse_identity_bytes(std::string_view text) {
  auto key = parse_verifying_key(text);
  if (!key) return std::unexpected(std::monostate{});
  return key->bytes();
}

common::Result<std::vector<std::uint8_t>, std::string> parse_key_bytes(std::string_view text, bool require_32) {
  auto bytes = decode_key_text(text);
  if (!bytes) return bytes;
  if (require_32 && bytes->size() != 32) return std::unexpected(std::string("Invalid encryption key length"));
  return bytes;
}

LocalSigningKey::LocalSigningKey(std::span<const std::uint8_t, 32> seed) {
  std::uint8_t public_key[32];
  ED25519_keypair_from_seed(public_key, private_key_.data(), seed.data());
  auto identity = verifying_key_from_bytes(public_key);
  if (!identity) {
    std::fputs("signature operation failed\n", stderr);
    std::abort();
  }
  identity_ = *identity;
}

LocalSigningKey::~LocalSigningKey() { common::random::wipe(private_key_); }

std::shared_ptr<const LocalSigningKey> signing_key_from_seed(std::span<const std::uint8_t, 32> seed) {
  return std::shared_ptr<const LocalSigningKey>(new LocalSigningKey(seed));
}

std::pair<std::shared_ptr<const LocalSigningKey>, IdentityKey> generate_signing_key() {
  auto seed = common::random::bytes<32>();
  auto key = signing_key_from_seed(seed);
  common::random::wipe(seed);
  return {key, key->identity()};
}

X25519Key x25519_secret_from_signing_key(const LocalSigningKey& key) {
  std::uint8_t digest[SHA512_DIGEST_LENGTH];
  SHA512(key.seed().data(), 32, digest);
  X25519Key secret;
  std::copy_n(digest, 32, secret.begin());
  common::random::wipe(digest);
  secret[0] &= 248;
  secret[31] &= 63;
  secret[31] |= 64;
  return secret;
}

Signature sign(const LocalSigningKey& key, std::span<const std::uint8_t> message) {
  Signature sig;
  if (ED25519_sign(sig.data(), message.data(), message.size(), key.private_key_.data()) != 1) {
    std::fputs("signature operation failed\n", stderr);
    std::abort();
  }
  return sig;
}

bool signature_is_valid(const IdentityKey& identity, std::span<const std::uint8_t> message,
                        std::span<const std::uint8_t, 64> signature) {
  return ED25519_verify(message.data(), message.size(), signature.data(), identity.bytes().data()) == 1;
}

common::Result<void, std::string> verify_signature(const IdentityKey& identity, std::span<const std::uint8_t> message,
                                                  std::span<const std::uint8_t, 64> signature) {
  if (!signature_is_valid(identity, message, signature)) {
    return std::unexpected(std::string("Signature verification failed"));
  }
  return {};
}

}  // namespace relay_lib::crypto::asymmetric
