// The datagrams of the UDP layer: a transmit to send (one datagram, or a batch of equal segments
// that the kernel splits), the metadata of one received batch, and the ECN codepoint both carry.
// Addresses and codepoints are the QUIC core's own values, so that the runtime passes them
// between the core and the socket unchanged.
//
//   quic::udp::Transmit t{.destination = peer, .ecn = quic::udp::EcnCodepoint::Ect0,
//                         .contents = bytes, .segment_size = 1200};
//   t.segmented();   // true when the bytes are longer than one segment
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "quic/core/socket_address.h"
#include "quic/core/transmit.h"

namespace quic::udp {

using SocketAddress = core::SocketAddress;
using IpAddress = core::IpAddress;
// The two ECN bits of the IP header; 0b00 (not ECN-capable) is no codepoint.
using EcnCodepoint = core::EcnCodepoint;

// The codepoint of the low two bits of a TOS or traffic-class byte.
std::optional<EcnCodepoint> ecn_from_bits(std::uint8_t bits);
std::string_view ecn_name(EcnCodepoint ecn);  // "Ect0", "Ect1", "Ce"

struct Transmit {
  SocketAddress destination{};
  std::optional<EcnCodepoint> ecn{};
  std::span<const std::uint8_t> contents{};
  // Takes effect only when smaller than the contents: then the kernel sends one datagram per
  // segment (the last one may be shorter).
  std::optional<std::size_t> segment_size{};
  std::optional<IpAddress> src_ip{};  // the local address to send from

  bool segmented() const { return segment_size && *segment_size < contents.size(); }
};

// One received batch: `len` bytes from `source`, in datagrams of `stride` bytes (equal to `len`
// when the kernel did not coalesce datagrams).
struct ReceiveMeta {
  SocketAddress source{};
  std::size_t len = 0;
  std::size_t stride = 0;
  std::optional<EcnCodepoint> ecn{};
  std::optional<IpAddress> dst_ip{};  // the local address the datagram was sent to
};

// True for an IPv4 address and for an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
bool is_ipv4_or_mapped(const IpAddress& address);

}  // namespace quic::udp
