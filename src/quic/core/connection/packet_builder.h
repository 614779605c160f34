// PacketBuilder: one QUIC packet being written into the datagram that the transmit path
// assembles. Starting it chooses the packet number and the key phase (a routine key update when
// the phase has carried its share), enforces the confidentiality limit of the keys and writes the
// header; finishing it pads, seals the payload and applies header protection in place, and may
// record the packet for acknowledgement, loss detection, congestion control and pacing.
//
//   auto builder = quic::core::PacketBuilder::make(now, SpaceId::Data, dst_cid, buf, buf.size() + mtu, 0,
//                                                  true, connection);
//   if (!builder) return;                  // the connection was aborted
//   write_frames(buf, builder->max_end);
//   std::move(*builder).finish_and_record(now, connection, std::move(contents), buf);
//
// The buffer is appended to and never reallocated while its capacity covers the packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "quic/core/connection/spaces.h"
#include "quic/core/connection_id.h"
#include "quic/core/packet.h"
#include "quic/core/space_id.h"
#include "quic/core/time.h"

namespace quic::core {

class Connection;

class PacketBuilder {
 public:
  // Writes the header at the end of `buffer`. `buffer_capacity` is the length the buffer may
  // reach for this datagram; `datagram_offset` is where the datagram began. None when the
  // confidentiality limit of the keys was passed and the connection aborted.
  static std::optional<PacketBuilder> make(Instant now, SpaceId space, const ConnectionId& dst_cid,
                                           std::vector<std::uint8_t>& buffer, std::size_t buffer_capacity,
                                           std::size_t datagram_offset, bool ack_eliciting, Connection& conn);

  // Makes the whole datagram `size` bytes long when its frames are shorter (padding and tag
  // included).
  void pad_datagram_to(std::size_t size);

  // Pads to min_end and protects the packet. Returns (its length, padded).
  std::pair<std::size_t, bool> finish(Connection& conn, std::vector<std::uint8_t>& buffer) &&;
  // As finish; with `frames` the packet is also recorded as sent.
  void finish_and_record(Instant now, Connection& conn, std::optional<PacketContents> frames,
                         std::vector<std::uint8_t>& buffer) &&;

  std::size_t datagram_offset = 0;
  SpaceId space = SpaceId::Initial;
  HeaderLayout header_layout;
  std::uint64_t packet_number = 0;
  bool short_header_form = false;
  std::size_t min_end = 0;  // length the buffer must reach before the tag
  std::size_t max_end = 0;  // length the frames must not pass: capacity minus the tag
  std::size_t tag_length = 0;
  bool ack_eliciting = false;
};

}  // namespace quic::core
