// Identity keys of the relay network: Ed25519 public keys with their 43-character text form,
// the local signing key, signatures, and the X25519 material derived from both.
//
//   auto [key, id] = asymmetric::generate_signing_key();
//   auto sig = asymmetric::sign(*key, digest);
//   auto peer = asymmetric::parse_verifying_key(text);          // lenient reading
//   if (peer && asymmetric::verify_signature(*peer, digest, sig)) ...
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.h"

namespace relay_lib::crypto::asymmetric {

using Signature = std::array<std::uint8_t, 64>;
using X25519Key = std::array<std::uint8_t, 32>;

// A 32-byte Ed25519 public key that is known to be a curve point. Equal when the bytes are.
class IdentityKey {
 public:
  const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }
  std::span<const std::uint8_t> as_span() const { return bytes_; }
  // The X25519 public key of this identity: the Montgomery u-coordinate of its point.
  X25519Key montgomery() const { return montgomery_; }
  // The 43-character identity text.
  std::string text() const;

  friend bool operator==(const IdentityKey& a, const IdentityKey& b) { return a.bytes_ == b.bytes_; }
  friend auto operator<=>(const IdentityKey& a, const IdentityKey& b) { return a.bytes_ <=> b.bytes_; }

 private:
  friend common::Result<IdentityKey, std::string> verifying_key_from_bytes(std::span<const std::uint8_t> bytes);
  friend class LocalSigningKey;
  IdentityKey() = default;
  std::array<std::uint8_t, 32> bytes_{};
  X25519Key montgomery_{};
};

// The local identity's signing key; shared read-only, its secret wiped when the last owner drops it.
class LocalSigningKey {
 public:
  LocalSigningKey(const LocalSigningKey&) = delete;
  LocalSigningKey& operator=(const LocalSigningKey&) = delete;
  ~LocalSigningKey();

  const IdentityKey& identity() const { return identity_; }
  // The 32-byte seed: what an identity key file stores.
  std::span<const std::uint8_t, 32> seed() const { return std::span<const std::uint8_t, 32>(private_key_.data(), 32); }

 private:
  friend std::shared_ptr<const LocalSigningKey> signing_key_from_seed(std::span<const std::uint8_t, 32> seed);
  friend Signature sign(const LocalSigningKey& key, std::span<const std::uint8_t> message);
  LocalSigningKey(std::span<const std::uint8_t, 32> seed);
  std::array<std::uint8_t, 64> private_key_;  // seed then public key, as BoringSSL wants it
  IdentityKey identity_;
};

std::string encode_identity(const IdentityKey& identity);
// The 43-character identity text held in place, for comparisons and look-ups that need no string
// of their own (the packet path reads and checks a few keys per packet).
class IdentityText {
 public:
  static constexpr std::size_t kLength = 43;
  explicit IdentityText(const IdentityKey& identity);
  // A text already known to be an identity's (a key of the identity registry, which holds only
  // encoded identities), held without reading it again; none when it is not 43 characters long.
  static std::optional<IdentityText> of_text(std::string_view text);
  std::string_view view() const { return {chars_.data(), chars_.size()}; }
  friend bool operator==(const IdentityText& a, const IdentityText& b) { return a.chars_ == b.chars_; }
  friend bool operator==(const IdentityText& a, std::string_view b) { return a.view() == b; }

 private:
  IdentityText() = default;
  std::array<char, kLength> chars_;
};
std::string encode_key_text(std::span<const std::uint8_t> bytes);

// Lenient reading: white space trimmed, trailing "=" dropped, URL-safe then standard alphabet.
common::Result<std::vector<std::uint8_t>, std::string> decode_key_text(std::string_view text);
// "Invalid key length", "Invalid Ed25519 public key" or the decoder's error.
common::Result<IdentityKey, std::string> parse_verifying_key(std::string_view text);
// The same reading for callers that keep only the bytes and use their own error.
common::Result<std::array<std::uint8_t, 32>, std::monostate> parse_identity_bytes(std::string_view text);
// "Invalid encryption key length" when 32 bytes are required and the length differs.
common::Result<std::vector<std::uint8_t>, std::string> parse_key_bytes(std::string_view text, bool require_32);
common::Result<IdentityKey, std::string> verifying_key_from_bytes(std::span<const std::uint8_t> bytes);

std::shared_ptr<const LocalSigningKey> signing_key_from_seed(std::span<const std::uint8_t, 32> seed);
std::pair<std::shared_ptr<const LocalSigningKey>, IdentityKey> generate_signing_key();
X25519Key x25519_secret_from_signing_key(const LocalSigningKey& key);

Signature sign(const LocalSigningKey& key, std::span<const std::uint8_t> message);
// Cofactorless RFC 8032 verification; the error is "Signature verification failed".
common::Result<void, std::string> verify_signature(const IdentityKey& identity, std::span<const std::uint8_t> message,
                                                  std::span<const std::uint8_t, 64> signature);
// The same check for readers that only need a yes or no.
bool signature_is_valid(const IdentityKey& identity, std::span<const std::uint8_t> message,
                        std::span<const std::uint8_t, 64> signature);

}  // namespace relay_lib::crypto::asymmetric
