// Address-validation tokens: what a server puts in a Retry (a retry token) or a NEW_TOKEN frame
// (a validation token) and recognises again in the token field of a later Initial, without any
// state of its own beyond a replay log. A token is its plaintext sealed under a one-off key that
// the server's token key derives from 16 random bytes, followed by those bytes.
//
//   auto raw = quic::core::token::encode(token, *server.token_key);
//   auto check = quic::core::InitialTokenCheck::from_header(initial, server, remote);
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error_format.h"
#include "common/result.h"
#include "quic/core/connection_id.h"
#include "quic/core/crypto/keys.h"
#include "quic/core/packet.h"
#include "quic/core/socket_address.h"
#include "quic/core/time.h"

namespace quic::core {

struct ServerConfig;

using WallTime = std::chrono::system_clock::time_point;
// The 16 random bytes of a token: a 128-bit value in little-endian order.
using TokenNonce = std::array<std::uint8_t, 16>;

// A one-off AEAD key.
class AeadKey {
 public:
  virtual ~AeadKey() = default;
  // Encrypts `data` in place and appends the tag.
  virtual void seal(std::vector<std::uint8_t>& data, std::span<const std::uint8_t> associated) const = 0;
  // Verifies and decrypts in place, leaving the plaintext.
  virtual common::Result<void, crypto::CryptoError> open(std::vector<std::uint8_t>& data,
                                                                      std::span<const std::uint8_t> associated) const = 0;
};

// The server's token key: the same input always derives the same one-off key.
class TokenKey {
 public:
  virtual ~TokenKey() = default;
  virtual std::unique_ptr<AeadKey> derive_aead_key(const TokenNonce& input) const = 0;
};

// HKDF-SHA256 of a secret with the 16 bytes as salt gives an AES-256-GCM key used once (so with a
// zero nonce). The secret is wiped on destruction.
class HkdfTokenKey final : public TokenKey {
 public:
  explicit HkdfTokenKey(std::span<const std::uint8_t> secret);
  ~HkdfTokenKey() override;
  std::unique_ptr<AeadKey> derive_aead_key(const TokenNonce& input) const override;

 private:
  std::vector<std::uint8_t> secret_;
};

struct TokenReused {
  std::string_view text() const { return "token reused"; }
};

// Remembers the nonces of the validation tokens already used, until they expire.
class TokenReplayLog {
 public:
  virtual ~TokenReplayLog() = default;
  // Fails for a nonce already held; otherwise records it.
  virtual common::Result<void, TokenReused> check_and_insert(const TokenNonce& nonce, WallTime issued,
                                                                          Duration lifetime) = 0;
};

class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual WallTime now() const = 0;
};

class SystemWallClock final : public WallClock {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
};

struct AddressToken {
  // Put in a Retry: the client's full address and its first destination connection ID.
  struct Retry {
    SocketAddress address;
    ConnectionId orig_dst_cid;
    WallTime issued;
  };
  // Sent in NEW_TOKEN: the client's IP address.
  struct Validation {
    IpAddress ip;
    WallTime issued;
  };
  std::variant<Retry, Validation> payload;
  TokenNonce nonce{};
};

// A retry token that is not for this client or has expired.
struct InvalidRetryToken {
  std::string_view text() const { return "invalid retry token"; }
  friend bool operator==(InvalidRetryToken, InvalidRetryToken) = default;
};

struct InitialTokenCheck {
  std::optional<ConnectionId> retry_src_cid;
  ConnectionId orig_dst_cid;
  bool validated = false;

  // Only a retry token can fail the check; any fault of a validation token, and a token the
  // server cannot open, leave the client unvalidated.
  static common::Result<InitialTokenCheck, InvalidRetryToken> from_header(const Header::Initial& header,
                                                                                       const ServerConfig& server,
                                                                                       const SocketAddress& remote);
  friend bool operator==(const InitialTokenCheck&, const InitialTokenCheck&) = default;
};

namespace token {

// The family byte (0 IPv4, 1 IPv6) and the address octets.
void encode_ip(const IpAddress& ip, std::vector<std::uint8_t>& out);
std::vector<std::uint8_t> encode(const AddressToken& token, const TokenKey& key);
// None for anything but a token sealed under `key` with exactly the fields of its type; the
// token's `nonce` is the one the replay log remembers.
std::optional<AddressToken> decode(const TokenKey& key, std::span<const std::uint8_t> raw);

}  // namespace token

}  // namespace quic::core

template <>
inline constexpr bool common::kFormatsAsText<quic::core::TokenReused> = true;
template <>
inline constexpr bool common::kFormatsAsText<quic::core::InvalidRetryToken> = true;
