// Helpers of the QUIC core tests: hex literals as shared buffers and an AES-128 header key (the
// header protection of RFC 9001 section 5.4.3), built on BoringSSL.
#pragma once

#include <openssl/aes.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/hex.h"
#include "quic/core/bytes.h"
#include "quic/core/packet.h"

namespace quic_test {

// Spaces and newlines are dropped before decoding, so a literal can be grouped for reading: "c0
// ff" and "c0ff" give the same two bytes.
inline std::vector<std::uint8_t> unhex(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (c != ' ' && c != '\n') clean.push_back(c);
  }
  return common::hex::decode(clean).value();
}

inline quic::core::Bytes bytes(std::string_view text) { return quic::core::Bytes::adopt(unhex(text)); }

inline std::string hex(std::span<const std::uint8_t> b) { return common::hex::encode(b); }

class AesHeaderKey final : public quic::core::HeaderKey {
 public:
  explicit AesHeaderKey(std::span<const std::uint8_t> key) {
    AES_set_encrypt_key(key.data(), static_cast<unsigned>(key.size() * 8), &key_);
  }
  void decrypt(std::size_t pn_offset, std::span<std::uint8_t> packet) const override {
    std::uint8_t mask[16];
    // The sample starts four bytes past the packet number's start whatever its real width, so the
    // packet must hold at least pn_offset + 20 bytes.
    AES_encrypt(packet.data() + pn_offset + 4, mask, &key_);
    packet[0] ^= mask[0] & ((packet[0] & 0x80) ? 0x0f : 0x1f);
    // The width is readable only once the first byte is unmasked: low bits 01 mean 2 bytes, which
    // take mask[1] and mask[2].
    const std::size_t width = (packet[0] & 3) + 1;
    for (std::size_t i = 0; i < width; ++i) packet[pn_offset + i] ^= mask[1 + i];
  }
  void encrypt(std::size_t pn_offset, std::span<std::uint8_t> packet) const override {
    std::uint8_t mask[16];
    AES_encrypt(packet.data() + pn_offset + 4, mask, &key_);
    // Read before the first byte is masked, because masking scrambles the two low bits that carry
    // the width.
    const std::size_t width = (packet[0] & 3) + 1;
    packet[0] ^= mask[0] & ((packet[0] & 0x80) ? 0x0f : 0x1f);
    for (std::size_t i = 0; i < width; ++i) packet[pn_offset + i] ^= mask[1 + i];
  }
  std::size_t sample_size() const override { return 16; }

 private:
  AES_KEY key_;
};

}  // namespace quic_test
