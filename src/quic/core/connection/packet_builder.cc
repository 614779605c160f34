/*
 * Builds and seals one QUIC packet inside a datagram buffer. make picks the keys, claims a packet
 * number, writes the header and works out between which buffer positions the payload may end. The
 * caller then appends frames to the same buffer, and finish pads, adds the tag, fills in the
 * length and encrypts in place. finish_and_record also enters the packet into the recovery,
 * congestion, timer and pacing state. Sealing covers everything from the header to the buffer's
 * end, so a packet must be finished before the next one is begun.
 */
#include "quic/core/connection/packet_builder.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/log.h"
#include "quic/core/assert.h"
#include "quic/core/congestion/convert.h"
#include "quic/core/connection/connection.h"

namespace quic::core {
namespace {

namespace log = common::log;
constexpr std::string_view kPacketBuilderTarget = "quic::core::connection::packet_builder";
constexpr std::uint64_t kPacketNumberLimit = std::uint64_t{1} << 62;
constexpr const char* kConfidentialityLimit = "confidentiality limit reached";

// The keys a packet of `space` is protected with: the space's own, or for Data packets before
// the 1-RTT keys the 0-RTT keys.
struct SendKeys {
  const HeaderKey* header = nullptr;
  const crypto::PacketKey* packet = nullptr;
};

// The pointers borrow from the connection, and both stay null when the space has no usable keys,
// which the callers check.
SendKeys send_keys(const Connection& conn, SpaceId space) {
  if (const auto& keys = conn.space(space).keys) return {keys->header.local.get(), keys->packet.local.get()};
  if (space == SpaceId::Data && conn.zero_rtt_crypto) {
    return {conn.zero_rtt_crypto->header.get(), conn.zero_rtt_crypto->packet.get()};
  }
  return {};
}

frame::Close aead_limit_close() {
  return frame::Close{frame::ConnectionClose{Code::AEAD_LIMIT_REACHED, std::nullopt, Bytes::copy_of(kConfidentialityLimit)}};
}

}  // namespace

std::optional<PacketBuilder> PacketBuilder::make(Instant now, SpaceId space, const ConnectionId& dst_cid,
                                                 std::vector<std::uint8_t>& buffer, std::size_t buffer_capacity,
                                                 std::size_t datagram_offset, bool ack_eliciting, Connection& conn) {
  PacketSpace& s = conn.space(space);
  // Runs before the keys are chosen and sent_with_keys is read again, so the limit check below
  // sees the state after the update.
  if (space == SpaceId::Data && s.sent_with_keys >= conn.key_phase_size) {
    log::debug(kPacketBuilderTarget, "routine key update due to phase exhaustion");
    conn.start_forced_key_update();
  }

  // Every space, 1-RTT included: never seal more packets with one key than its limit allows.
  const SendKeys keys = send_keys(conn, space);
  check(keys.header != nullptr && keys.packet != nullptr, "packet built in a space without keys");
  const std::uint64_t limit = keys.packet->confidentiality_limit();
  const std::uint64_t sent = s.sent_with_keys;
  // No number is claimed and no byte written yet, so returning here leaves the buffer as it was.
  // With a limit of 8, a count of 7 starts the close but still builds the eighth packet, while a
  // count of 8 kills the connection.
  if (sent >= limit) {
    conn.kill(ConnectionError::transport(TransportError::AEAD_LIMIT_REACHED(kConfidentialityLimit)));
    return std::nullopt;
  }
  if (congestion::sat_add(sent, 1) == limit) conn.close_inner(now, aead_limit_close());

  std::uint64_t pn = 0;
  if (space == SpaceId::Data) {
    pn = conn.packet_number_filter.allocate(conn.rng, s);
  } else {
    pn = s.next_packet_number;
    check(pn < kPacketNumberLimit, "assertion failed: self.next_packet_number < 2u64.pow(62)");
    ++s.next_packet_number;
    ++s.sent_with_keys;
  }
  if (log::enabled(log::Level::Trace, kPacketBuilderTarget)) {
    log::trace(kPacketBuilderTarget, "send", {{"space", debug_string(space)}, {"pn", pn}});
  }

  const PacketNumber number = PacketNumber::for_send(pn, s.largest_acked_packet.value_or(0));
  const bool short_header = space == SpaceId::Data && s.keys.has_value();
  const Header header = [&]() -> Header {
    if (short_header) {
      const bool spin = conn.spin_enabled ? conn.spin : (conn.rng.next_u32() & 1) != 0;
      return {Header::Short{spin, conn.key_phase, dst_cid, number}};
    }
    if (space == SpaceId::Initial) {
      return {Header::Initial{dst_cid, conn.handshake_cid, conn.side.initial_token(), number, conn.version}};
    }
    const auto kind = space == SpaceId::Handshake ? LongHeaderKind::Handshake : LongHeaderKind::ZeroRtt;
    return {Header::Long{kind, dst_cid, conn.handshake_cid, number, conn.version}};
  }();
  const HeaderLayout layout = header.encode(buffer);
  // The random number is drawn only if the peer agreed to greasing; its top bit then flips the
  // fixed bit in about half the packets.
  if (conn.peer_params.grease_quic_bit && (conn.rng.next_u32() >> 31) != 0) buffer[layout.start] ^= 0x40;

  // Room for the header-protection sample, which starts 4 bytes after the packet number, and for
  // a short packet that cannot pass for a stateless reset.
  const std::size_t sample = keys.header->sample_size();
  const std::size_t tag = keys.packet->tag_len();
  const std::size_t pn_len = number.width;
  // With a 16-byte sample and tag, a 1-byte number needs 20 - 17 = 3 more bytes, while a 4-byte
  // number needs none.
  const std::size_t sample_room = sample + 4 > pn_len + tag ? sample + 4 - (pn_len + tag) : 0;

  PacketBuilder b;
  b.datagram_offset = datagram_offset;
  b.space = space;
  b.header_layout = layout;
  b.packet_number = pn;
  b.short_header_form = short_header;
  b.min_end = std::max(buffer.size() + sample_room, layout.start + dst_cid.size() + 6);
  // Both ends leave out the tag, which finish appends, so a payload written up to max_end still
  // fits the capacity.
  b.max_end = buffer_capacity - tag;
  b.tag_length = tag;
  b.ack_eliciting = ack_eliciting;
  return b;
}

void PacketBuilder::pad_datagram_to(std::size_t size) {
  // size spans the whole datagram, earlier packets and tag included: offset 0, size 1200 and tag
  // 16 give min_end 1184, and finish adds the last 16. The max means a call can only raise the
  // floor.
  min_end = std::max(min_end, datagram_offset + size - tag_length);
}

std::pair<std::size_t, bool> PacketBuilder::finish(Connection& conn, std::vector<std::uint8_t>& buffer) && {
  bool padded = false;
  if (buffer.size() < min_end) {
    const std::size_t n = min_end - buffer.size();
    if (log::enabled(log::Level::Trace, kPacketBuilderTarget)) log::trace(kPacketBuilderTarget, fmt::format("PADDING * {}", n));
    // A zero byte is a PADDING frame, so the filler is valid payload.
    buffer.resize(min_end, 0);
    padded = true;
  }
  // The keys are looked up again, not carried over from make, so they must not change between the
  // two calls.
  const SendKeys keys = send_keys(conn, space);
  check(keys.header != nullptr && keys.packet != nullptr, "packet finished in a space without keys");
  buffer.resize(buffer.size() + tag_length, 0);

  const std::span<std::uint8_t> packet(buffer.data() + header_layout.start, buffer.size() - header_layout.start);
  const auto& pn = *header_layout.number;
  const std::size_t pn_offset = header_layout.header_len - pn.width;
  if (pn.has_length_field) {
    const std::size_t length = packet.size() - header_layout.header_len + pn.width;
    check(length < 16384, "packet Length above 2^14");
    // The two bytes before the packet number hold the length as a QUIC varint whose top bits 01
    // mean two bytes: 1200 (0x4B0) is written as 0x44 0xB0.
    packet[pn_offset - 2] = static_cast<std::uint8_t>(0x40 | (length >> 8));
    packet[pn_offset - 1] = static_cast<std::uint8_t>(length);
  }
  // The header is authenticated along with the payload, so the length has to be in place first;
  // header protection follows because it samples the ciphertext.
  keys.packet->encrypt(packet_number, packet, header_layout.header_len);
  keys.header->encrypt(pn_offset, packet);
  return {packet.size(), padded};
}

void PacketBuilder::finish_and_record(Instant now, Connection& conn, std::optional<PacketContents> frames,
                                      std::vector<std::uint8_t>& buffer) && {
  const SpaceId s = space;
  const std::uint64_t pn = packet_number;
  const bool eliciting = ack_eliciting;
  const auto [length, padded] = std::move(*this).finish(conn, buffer);
  // Without contents the packet is sealed but leaves no record, count or timer behind.
  if (!frames) return;

  check(length <= std::numeric_limits<std::uint16_t>::max(), "packet larger than 65535 bytes");
  // A packet neither ack-eliciting nor padded counts as size 0, so a bare ACK is recorded but
  // returns below before the loss timer and pacing.
  const auto size = static_cast<std::uint16_t>(eliciting || padded ? length : 0);
  std::optional<congestion::PacketSendSnapshot> delivery_state;
  if (eliciting && size != 0) delivery_state = conn.path.congestion->on_packet_sent(now, size, pn, s);
  PacketSpace& space_record = conn.space(s);
  space_record.record_sent(conn.path, pn,
                           SentPacketRecord{now, size, eliciting, delivery_state, conn.path.generation,
                                            std::move(*frames)});
  conn.counters.path.sent_packets = congestion::sat_add(conn.counters.path.sent_packets, 1);
  if (conn.config->keep_alive_interval && conn.state.is_established()) {
    conn.timers.set(Timer::KeepAlive, now + *conn.config->keep_alive_interval);
  }
  if (size == 0) return;
  if (eliciting) {
    space_record.time_of_last_ack_eliciting_packet = now;
    if (conn.permit_idle_reset) conn.reset_idle_timeout(now, s);
    // Clearing the flag keeps later sends from extending the idle timeout until it is set again.
    conn.permit_idle_reset = false;
  }
  conn.set_loss_detection_timer(now);
  conn.path.pacing.on_sent(size);
}

}  // namespace quic::core
