/*
 * Takes a received packet through two passes to an opened payload or a verdict. The first picks
 * the header key by packet type, compares the packet's tail with the peer's reset token and
 * decodes the header. The second depends on that header, since the packet number and key phase it
 * reveals decide which packet key applies. Both look up installed keys in the same array of packet
 * spaces.
 */
#include "quic/core/connection/packet_crypto.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/log.h"
#include "quic/core/connection/connection.h"

namespace quic::core {
namespace {

namespace log = common::log;
constexpr std::string_view kPacketCryptoTarget = "quic::core::connection::packet_crypto";

// A stateless reset is at least 21 bytes: 5 of unpredictable bits and the 16-byte token.
constexpr std::size_t kMinResetSize = 5 + ResetToken::kSize;

// A missing token or a packet under 21 bytes never matches; the size check also keeps the 16-byte
// copy inside the packet.
bool ends_with_token(std::span<const std::uint8_t> packet, const std::optional<ResetToken>& token) {
  if (!token || packet.size() < kMinResetSize) return false;
  ResetToken tail;
  std::copy(packet.end() - ResetToken::kSize, packet.end(), tail.bytes.begin());
  return tail == *token;  // constant time
}

}  // namespace

std::optional<packet_crypto::HeaderResult> Connection::decrypt_packet(
    PartialDecode partial, std::array<PacketSpace, 3>& spaces, const std::optional<crypto::ZeroRttKeys>& zero_rtt,
    const std::optional<ResetToken>& peer_reset_token) {
  const HeaderKey* key = nullptr;
  if (partial.is_0rtt()) {
    if (!zero_rtt) {
      log::debug(kPacketCryptoTarget, "dropping unexpected 0-RTT packet");
      return std::nullopt;
    }
    key = zero_rtt->header.get();
  } else if (auto space = partial.space()) {
    const auto& keys = spaces[static_cast<std::size_t>(*space)].keys;
    if (!keys) {
      if (log::enabled(log::Level::Debug, kPacketCryptoTarget)) {
        log::debug(kPacketCryptoTarget,
                   fmt::format("discarding unexpected {} packet ({} bytes)", debug_string(*space), partial.len()));
      }
      return std::nullopt;
    }
    key = keys->header.remote.get();
  }
  // Must come before finish, which consumes partial, so the comparison sees the bytes as they
  // arrived.
  const bool reset_candidate = ends_with_token(partial.data().span(), peer_reset_token);
  auto packet = std::move(partial).finish(key);
  // A stateless reset imitates a short-header packet, so its header may decode by chance; the flag
  // travels with the packet for that case.
  if (packet) return packet_crypto::HeaderResult{std::move(*packet), reset_candidate};
  if (reset_candidate) return packet_crypto::HeaderResult{std::nullopt, true};
  if (log::enabled(log::Level::Trace, kPacketCryptoTarget)) {
    log::trace(kPacketCryptoTarget, "unable to complete packet decoding: " + packet.error().text());
  }
  return std::nullopt;
}

namespace packet_crypto {

Outcome unprotect(Packet& packet, std::array<PacketSpace, 3>& spaces,
                  const std::optional<crypto::ZeroRttKeys>& zero_rtt, bool key_phase,
                  const std::optional<PreviousKeys>& previous,
                  const std::optional<crypto::KeyPair<crypto::PacketKey>>& next) {
  const Header& header = packet.header;
  // These two kinds carry no packet number, so they must leave before number() is dereferenced
  // below.
  if (std::holds_alternative<Header::Retry>(header.kind) ||
      std::holds_alternative<Header::VersionNegotiation>(header.kind)) {
    return Unprotected{};
  }
  const auto* long_header = std::get_if<Header::Long>(&header.kind);
  const auto* short_header = std::get_if<Header::Short>(&header.kind);
  const bool zero_rtt_packet = long_header && long_header->kind == LongHeaderKind::ZeroRtt;
  SpaceId space_id = SpaceId::Initial;
  if (long_header) space_id = long_header->kind == LongHeaderKind::Handshake ? SpaceId::Handshake : SpaceId::Data;
  if (short_header) space_id = SpaceId::Data;
  PacketSpace& space = spaces[static_cast<std::size_t>(space_id)];

  // The wire holds only the low bytes; expansion picks the number nearest the next expected one.
  // With rx_packet 999, a one-byte 0xea becomes 1002 (0x3ea).
  const std::uint64_t number = header.number()->expand(space.rx_packet + 1);
  const bool packet_phase = short_header && short_header->key_phase;

  const crypto::PacketKey* key = nullptr;
  bool incoming_key_update = false;
  if (zero_rtt_packet) {
    if (zero_rtt) key = zero_rtt->packet.get();
  } else if (short_header && packet_phase != key_phase) {
    // The phase is a single bit, so the packet number tells old keys from next ones. With
    // end_packet at 100, number 97 takes the previous keys and 103 the next; while end_packet is
    // empty, a differing bit means the previous keys.
    if (previous && (!previous->end_packet || number < previous->end_packet->first)) {
      key = previous->keys.remote.get();  // sent before the update took effect
    } else if (next) {
      key = next->remote.get();
      incoming_key_update = true;
    }
  } else if (space.keys) {
    key = space.keys->packet.remote.get();
  }
  if (key == nullptr || !key->decrypt(number, packet.header_data.span(), packet.payload)) {
    if (log::enabled(log::Level::Trace, kPacketCryptoTarget)) {
      log::trace(kPacketCryptoTarget, fmt::format("decryption failed with packet number {}", number));
    }
    return Dropped{};
  }

  // Only a packet that authenticated may close the connection.
  const std::uint8_t reserved = short_header ? 0x18 : 0x0c;
  if (packet.header_data[0] & reserved) return TransportError::PROTOCOL_VIOLATION("reserved bits set");

  DecryptResult result{number, false, incoming_key_update};
  // For a short header, opening a packet of the current phase while end_packet is still empty
  // shows that the peer has switched to the new keys.
  result.outgoing_key_update_acked = previous && !previous->end_packet && packet_phase == key_phase;
  // An update must arrive on a number above rx_packet: with 50 there, 50 or 48 is an error. So is
  // another update while the peer's last one is unconfirmed.
  if (incoming_key_update && (number <= space.rx_packet || (previous && previous->update_unacked))) {
    return TransportError::KEY_UPDATE_ERROR("");
  }
  return result;
}

}  // namespace packet_crypto

}  // namespace quic::core
