// Client Initial packets sealed by hand, for the tests of endpoints and connections that receive
// them, and a server crypto configuration that gives the Initial keys of version 1 only.
//
//   auto datagram = quic_test::sealed_client_initial(dcid, scid, 1200);
//   endpoint.handle(now, client, std::nullopt, std::nullopt, Bytes::copy_of(datagram), response);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "quic/core/connection_id.h"
#include "quic/core/crypto/tls_session.h"
#include "quic/core/crypto/version.h"
#include "quic/core/frame_encode.h"
#include "quic/core/packet.h"

namespace quic_test {

// A client Initial of exactly `size` bytes from `scid` to `dcid`, numbered 0, carrying `token`:
// a CRYPTO frame of `hello_len` bytes 0x16 and padding, sealed with the Initial keys of `dcid`.
// `reserved_bits` are set in the first byte before protection.
inline std::vector<std::uint8_t> sealed_client_initial(const quic::core::ConnectionId& dcid,
                                                       const quic::core::ConnectionId& scid, std::size_t size,
                                                       std::vector<std::uint8_t> token = {},
                                                       std::uint32_t version = 1, std::uint8_t reserved_bits = 0,
                                                       std::size_t hello_len = 30) {
  namespace core = quic::core;
  core::Header header{core::Header::Initial{dcid, scid, core::Bytes::adopt(std::move(token)),
                                            core::PacketNumber{2, 0}, version}};
  std::vector<std::uint8_t> p;
  const auto layout = header.encode(p);
  p[0] |= reserved_bits;
  core::frame::encode_crypto(0, std::vector<std::uint8_t>(hello_len, 0x16), p);
  p.resize(size, 0);
  // The Length field: the two-byte packet number, the payload and its tag.
  const std::size_t length = p.size() - layout.header_len + 2;
  p[layout.header_len - 4] = static_cast<std::uint8_t>(0x40 | length >> 8);
  p[layout.header_len - 3] = static_cast<std::uint8_t>(length);
  auto keys = core::crypto::initial_keys(core::crypto::Family::V1, dcid, core::Side::Client);
  keys.packet.local->encrypt(0, p, layout.header_len);
  keys.header.local->encrypt(layout.header_len - 2, p);
  return p;
}

// Initial keys for version 1 only: the draft versions are unsupported by this crypto layer.
class V1ServerCrypto final : public quic::core::crypto::CryptoServerConfig {
 public:
  std::optional<quic::core::crypto::Keys> initial_keys(std::uint32_t version,
                                                       const quic::core::ConnectionId& dst_cid) const override {
    if (version != 1) return std::nullopt;
    return quic::core::crypto::initial_keys(quic::core::crypto::Family::V1, dst_cid, quic::core::Side::Server);
  }
};

}  // namespace quic_test
