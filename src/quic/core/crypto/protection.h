// Packet-protection keys from TLS secrets: the three TLS 1.3 cipher suites QUIC uses, the
// "quic key", "quic iv", "quic hp" and "quic ku" derivations, AEAD packet keys with their usage
// limits, AES and ChaCha20 header protection, and the pair of 1-RTT secrets that advances on every
// key update (header keys stay as they are).
//
//   auto suite = crypto::Suite::from_protocol_id(0x1303);          // TLS_CHACHA20_POLY1305_SHA256
//   auto packet = crypto::make_packet_key(*suite, secret);
//   auto header = crypto::make_header_key(*suite, secret);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quic/core/crypto/keys.h"
#include "quic/core/stream_id.h"

namespace quic::core::crypto {

enum class Aead : std::uint8_t { Aes128Gcm, Aes256Gcm, ChaCha20Poly1305 };
enum class Hash : std::uint8_t { Sha256, Sha384 };

struct Suite {
  Aead aead;
  Hash hash;

  // TLS_AES_128_GCM_SHA256: Initial packets always use it.
  static constexpr Suite initial() { return {Aead::Aes128Gcm, Hash::Sha256}; }
  // The suite of a TLS 1.3 cipher-suite code point (0x1301, 0x1302, 0x1303); none for others.
  static std::optional<Suite> from_protocol_id(std::uint16_t id);
  std::size_t key_len() const;     // AEAD and header-protection key length
  std::size_t secret_len() const;  // hash length
  friend bool operator==(Suite, Suite) = default;
};

// HKDF-Expand-Label of TLS 1.3 with an empty context ("tls13 " is prepended to `label`).
std::vector<std::uint8_t> expand_label(Hash hash, std::span<const std::uint8_t> secret, std::string_view label,
                                       std::size_t length);

std::unique_ptr<PacketKey> make_packet_key(Suite suite, std::span<const std::uint8_t> secret);
std::unique_ptr<HeaderKey> make_header_key(Suite suite, std::span<const std::uint8_t> secret);
// The secret of the next key phase ("quic ku").
std::vector<std::uint8_t> next_secret(Suite suite, std::span<const std::uint8_t> secret);

// The client and server 1-RTT secrets of one side, advanced together on a key update. The
// secrets are wiped when replaced or destroyed.
class Secrets {
 public:
  Secrets(Suite suite, Side side, std::vector<std::uint8_t> client, std::vector<std::uint8_t> server);
  ~Secrets();
  Secrets(Secrets&&) noexcept;
  Secrets& operator=(Secrets&&) noexcept;

  // Packet keys of the current secrets.
  KeyPair<PacketKey> packet_keys() const;
  // Advances both secrets and returns the packet keys of the new phase.
  KeyPair<PacketKey> next_packet_keys();

 private:
  Suite suite_;
  Side side_;
  std::vector<std::uint8_t> client_, server_;
};

}  // namespace quic::core::crypto
