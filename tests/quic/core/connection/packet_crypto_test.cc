// Packet unprotection: which header key, the stateless-reset test, which packet key of which key
// phase, reserved bits after authentication only, and illegal incoming key updates.
#include "quic/core/connection/packet_crypto.h"

#include <gtest/gtest.h>

#include "quic/core/connection/connection.h"
#include "quic/core/connection/fixture.h"
#include "quic/core/crypto/protection.h"

namespace connection_packet_crypto_test {

using namespace quic::core;
using quic_test::LogCapture;

const Instant t0{};
const ConnectionId kCid{std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}};
const crypto::Suite kSuite = crypto::Suite::initial();

std::vector<std::uint8_t> secret(std::uint8_t n) { return std::vector<std::uint8_t>(32, n); }

crypto::KeyPair<crypto::PacketKey> packet_keys(std::uint8_t n) {
  return {crypto::make_packet_key(kSuite, secret(n)), crypto::make_packet_key(kSuite, secret(n))};
}
crypto::Keys keys(std::uint8_t header, std::uint8_t packet) {
  return {{crypto::make_header_key(kSuite, secret(header)), crypto::make_header_key(kSuite, secret(header))},
          packet_keys(packet)};
}

// The receiving side: header keys from secret 1; 1-RTT packet keys of phases from secrets 10
// (current), 11 (previous) and 12 (next).
struct Receiver {
  std::array<PacketSpace, 3> spaces{PacketSpace(t0), PacketSpace(t0), PacketSpace(t0)};
  bool key_phase = true;
  std::optional<PreviousKeys> previous;
  std::optional<crypto::KeyPair<crypto::PacketKey>> next = packet_keys(12);

  Receiver() {
    spaces[1].keys = keys(1, 2);
    spaces[2].keys = keys(1, 10);
  }

  std::optional<packet_crypto::HeaderResult> head(std::vector<std::uint8_t> bytes,
                                                  std::optional<ResetToken> token = std::nullopt) {
    auto parsed = PartialDecode::parse(Bytes::adopt(std::move(bytes)), 8, std::array<std::uint32_t, 1>{1}, false);
    EXPECT_TRUE(parsed);
    return Connection::decrypt_packet(std::move(parsed->decode), spaces, std::nullopt, token);
  }
  packet_crypto::Outcome open(std::vector<std::uint8_t> bytes) {
    auto h = head(std::move(bytes));
    if (!h || !h->packet) return packet_crypto::Dropped{};
    return packet_crypto::unprotect(*h->packet, spaces, std::nullopt, key_phase, previous, next);
  }
};

// Seals a short packet with packet key `packet_secret` (and `extra` OR-ed into the first byte
// before protection) or, with `handshake`, a Handshake packet.
std::vector<std::uint8_t> seal(std::uint64_t pn, std::uint8_t packet_secret, bool phase, std::uint8_t extra = 0,
                               bool handshake = false) {
  std::vector<std::uint8_t> out;
  const PacketNumber number = PacketNumber::truncate(pn, 2);
  const Header header = handshake ? Header{Header::Long{LongHeaderKind::Handshake, kCid, kCid, number, 1}}
                                  : Header{Header::Short{false, phase, kCid, number}};
  const HeaderLayout layout = header.encode(out);
  out[0] |= extra;
  out.insert(out.end(), {0x01, 0x00, 0x00, 0x00});  // PING and padding
  out.resize(out.size() + 16);
  if (handshake) {
    const std::size_t length = out.size() - layout.header_len + 2;
    out[layout.header_len - 4] = static_cast<std::uint8_t>(0x40 | (length >> 8));
    out[layout.header_len - 3] = static_cast<std::uint8_t>(length);
  }
  crypto::make_packet_key(kSuite, secret(packet_secret))->encrypt(pn, out, layout.header_len);
  crypto::make_header_key(kSuite, secret(1))->encrypt(layout.header_len - 2, out);
  return out;
}

// The outcome's value of kind T, if it is one.
template <typename T>
std::optional<T> as(const packet_crypto::Outcome& o) {
  if (const T* v = std::get_if<T>(&o)) return *v;
  return std::nullopt;
}

TEST(DecryptPacket, StatelessResetCandidates) {
  LogCapture log("quic::core::connection::packet_crypto=trace");
  Receiver r;
  const ResetToken token{{0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf}};
  // Short packets too short for the header-protection sample, ending with the token.
  auto too_short = [&](std::size_t len) {
    std::vector<std::uint8_t> b(len, 0x55);
    b[0] = 0x40;
    std::copy(token.bytes.begin(), token.bytes.end(), b.end() - 16);
    return b;
  };
  EXPECT_FALSE(r.head(too_short(20), token));
  EXPECT_TRUE(log.contains("unable to complete packet decoding: invalid header: packet too short to extract header "
                           "protection sample"));
  auto reset = r.head(too_short(21), token);
  ASSERT_TRUE(reset);
  EXPECT_FALSE(reset->packet);
  EXPECT_TRUE(reset->stateless_reset);
  EXPECT_FALSE(r.head(too_short(21), std::nullopt));

  // A packet that decodes and happens to end with the token comes with both.
  auto sealed = seal(5, 10, true);
  ResetToken tail;
  std::copy(sealed.end() - 16, sealed.end(), tail.bytes.begin());
  auto both = r.head(sealed, tail);
  ASSERT_TRUE(both && both->packet);
  EXPECT_TRUE(both->stateless_reset);
}

TEST(DecryptPacket, SpacesWithoutKeys) {
  LogCapture log("quic::core::connection::packet_crypto=trace");
  Receiver r;
  r.spaces[1].keys.reset();
  auto handshake = seal(3, 2, false, 0, true);
  const std::size_t len = handshake.size();
  EXPECT_FALSE(r.head(std::move(handshake)));
  EXPECT_TRUE(log.contains("discarding unexpected Handshake packet (" + std::to_string(len) + " bytes)"));

  std::vector<std::uint8_t> zero_rtt;
  const auto layout = Header{Header::Long{LongHeaderKind::ZeroRtt, kCid, kCid, PacketNumber{1, 0}, 1}}.encode(zero_rtt);
  zero_rtt.resize(zero_rtt.size() + 30);
  zero_rtt[layout.header_len - 3] = 0x40;  // Length: the number and 30 bytes
  zero_rtt[layout.header_len - 2] = 31;
  EXPECT_FALSE(r.head(zero_rtt));
  EXPECT_TRUE(log.contains("dropping unexpected 0-RTT packet"));

  // Retry and Version Negotiation need no key at all.
  std::vector<std::uint8_t> vn;
  Header{Header::VersionNegotiation{0x7f, kCid, kCid}}.encode(vn);
  vn.insert(vn.end(), {0, 0, 0, 1});
  auto parsed = PartialDecode::parse(Bytes::adopt(vn), 8, std::array<std::uint32_t, 1>{1}, false);
  ASSERT_TRUE(parsed);
  std::array<PacketSpace, 3> keyless{PacketSpace(t0), PacketSpace(t0), PacketSpace(t0)};
  auto head = Connection::decrypt_packet(std::move(parsed->decode), keyless, std::nullopt, std::nullopt);
  ASSERT_TRUE(head && head->packet);
  EXPECT_TRUE(as<packet_crypto::Unprotected>(
      packet_crypto::unprotect(*head->packet, keyless, std::nullopt, false, std::nullopt, std::nullopt)));
}

TEST(Unprotect, KeyPhases) {
  {
    // The current phase opens with the current key.
    Receiver r;
    auto d = as<packet_crypto::DecryptResult>(r.open(seal(7, 10, true)));
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, (packet_crypto::DecryptResult{7, false, false}));
  }
  {
    // The other phase: before the end packet of the previous keys it is a late packet of the
    // previous phase; at or above it the peer's next update.
    Receiver r;
    r.previous = PreviousKeys{packet_keys(11), std::pair{std::uint64_t{100}, t0}, false};
    r.spaces[2].rx_packet = 120;
    auto late = as<packet_crypto::DecryptResult>(r.open(seal(50, 11, false)));
    ASSERT_TRUE(late);
    EXPECT_FALSE(late->incoming_key_update);
    auto update = as<packet_crypto::DecryptResult>(r.open(seal(121, 12, false)));
    ASSERT_TRUE(update);
    EXPECT_TRUE(update->incoming_key_update);
    // At the end packet the previous keys no longer apply.
    r.spaces[2].rx_packet = 99;
    EXPECT_TRUE(as<packet_crypto::Dropped>(r.open(seal(100, 11, false))));
  }
  {
    // An update whose number is not above the largest received is illegal even though it opened;
    // so is one while the peer's previous update is unconfirmed.
    Receiver r;
    r.spaces[2].rx_packet = 40;
    EXPECT_EQ(*as<TransportError>(r.open(seal(40, 12, false))), TransportError::KEY_UPDATE_ERROR(""));
    EXPECT_TRUE(as<packet_crypto::DecryptResult>(r.open(seal(41, 12, false))));
    r.previous = PreviousKeys{packet_keys(11), std::pair{std::uint64_t{10}, t0}, true};
    EXPECT_EQ(*as<TransportError>(r.open(seal(41, 12, false))), TransportError::KEY_UPDATE_ERROR(""));
  }
  {
    // Our own update is confirmed by the first packet of the new phase; long headers count as
    // phase 0.
    Receiver r;
    r.previous = PreviousKeys{packet_keys(11), std::nullopt, false};
    EXPECT_TRUE(as<packet_crypto::DecryptResult>(r.open(seal(3, 10, true)))->outgoing_key_update_acked);
    EXPECT_FALSE(as<packet_crypto::DecryptResult>(r.open(seal(2, 11, false)))->outgoing_key_update_acked);
    r.key_phase = false;
    EXPECT_TRUE(as<packet_crypto::DecryptResult>(r.open(seal(1, 2, false, 0, true)))->outgoing_key_update_acked);
  }
}

TEST(Unprotect, ReservedBitsCountOnlyAfterTheTagVerifies) {
  LogCapture log("quic::core::connection::packet_crypto=trace");
  Receiver r;
  EXPECT_EQ(*as<TransportError>(r.open(seal(9, 10, true, 0x08))), TransportError::PROTOCOL_VIOLATION("reserved bits set"));
  EXPECT_EQ(*as<TransportError>(r.open(seal(9, 2, false, 0x04, true))),
            TransportError::PROTOCOL_VIOLATION("reserved bits set"));
  auto forged = seal(9, 10, true, 0x08);
  forged.back() ^= 1;
  EXPECT_TRUE(as<packet_crypto::Dropped>(r.open(forged)));
  EXPECT_TRUE(log.contains("decryption failed with packet number 9"));
  // Under a key that is not the peer's, nothing opens.
  EXPECT_TRUE(as<packet_crypto::Dropped>(r.open(seal(9, 99, true))));
}

}  // namespace connection_packet_crypto_test
