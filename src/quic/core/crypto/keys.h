// The key objects of packet protection: PacketKey seals and opens packet payloads in place
// (AEAD), HeaderKey (quic/core/packet.h) masks the first byte and the packet number. A connection
// holds one local (sending) and one remote (receiving) key of each kind per encryption level.
//
//   crypto::Keys keys = crypto::initial_keys(crypto::Family::V1, dst_cid, Side::Client);
//   keys.packet.local->encrypt(pn, packet, header_len);
//   keys.header.local->encrypt(pn_offset, packet);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "common/error_format.h"
#include "common/result.h"
#include "quic/core/bytes.h"
#include "quic/core/packet.h"

namespace quic::core::crypto {

// A packet that does not open: the packet layer drops it.
struct CryptoError {
  std::string_view text() const { return "cryptographic operation failed"; }
  friend bool operator==(CryptoError, CryptoError) = default;
};

class PacketKey {
 public:
  virtual ~PacketKey() = default;
  // `buffer` holds header ‖ payload ‖ tag_len() bytes of room: the payload is sealed in place with
  // the header as associated data and the tag fills the room.
  virtual void encrypt(std::uint64_t packet_number, std::span<std::uint8_t> buffer, std::size_t header_len) const = 0;
  // Opens `payload` in place with `header` as associated data; on success it is shortened to the
  // plaintext, on failure its bytes are unspecified.
  virtual common::Result<void, CryptoError> decrypt(std::uint64_t packet_number,
                                                                 std::span<const std::uint8_t> header,
                                                                 Bytes& payload) const = 0;
  virtual std::size_t tag_len() const = 0;
  // Packets that may be sealed with this key.
  virtual std::uint64_t confidentiality_limit() const = 0;
  // Failed openings tolerated across the connection.
  virtual std::uint64_t integrity_limit() const = 0;
};

template <typename Key>
struct KeyPair {
  std::unique_ptr<Key> local;   // sending
  std::unique_ptr<Key> remote;  // receiving
};

// The keys of one encryption level.
struct Keys {
  KeyPair<HeaderKey> header;
  KeyPair<PacketKey> packet;
};

// The keys of 0-RTT packets: only one direction exists on each side.
struct ZeroRttKeys {
  std::unique_ptr<HeaderKey> header;
  std::unique_ptr<PacketKey> packet;
};

// Compares two equally long secrets or tokens without an early exit. Different lengths are a
// caller's fault.
bool constant_time_eq(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace quic::core::crypto

template <>
inline constexpr bool common::kFormatsAsText<quic::core::crypto::CryptoError> = true;
