// The checks a packet of the stack's TCP part passes before it reaches the virtual device:
// plausible IP and TCP headers for every packet, and for an initial SYN (SYN set, ACK clear) the
// full parse the interface would make, so that a SYN that would never open a connection costs no
// admission. Packets that fail are dropped here; the interface never sees them.
//
//   auto seen = inspect(packet);
//   if (!seen) { log_rejection(seen.error()); return; }      // one limited ERROR line
//   if (seen->kind == PacketKind::InitialSyn) admit(*seen->key);
//
// Only initial SYNs pay for the checksums; other packets get the two length checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "ipstack_bridge/tcp/packet_input/tuple_index.h"

namespace ipstack_bridge::tcp::packet_input {

enum class PacketKind : std::uint8_t {
  Icmp,        // ICMP or ICMPv6: forwarded without further checks
  Segment,     // any TCP segment other than an initial SYN: forwarded
  InitialSyn,  // SYN without ACK that passed the full validation
};

struct InspectedPacket {
  PacketKind kind = PacketKind::Segment;
  std::optional<TcpConnectionKey> key;  // for TCP segments
};

struct Rejection {
  enum class Kind : std::uint8_t {
    InvalidIp,   // "invalid TCP IP packet: Error"
    InvalidTcp,  // "invalid TCP packet"
    InvalidSyn,  // "invalid initial TCP SYN"
  } kind;
  std::size_t payload_length = 0;  // the TCP segment's length (not for InvalidIp)
  friend bool operator==(const Rejection&, const Rejection&) = default;
};

// `tcp_checksum_vouched`: the device vouched for the packet's TCP checksum (device::Packet's
// mark), which an initial SYN's check then takes as valid, as the interface does.
std::expected<InspectedPacket, Rejection> inspect(std::span<const std::uint8_t> packet,
                                                  bool tcp_checksum_vouched = false);

// The ERROR line of a rejection, under the per-text limit (outside input repeats it at will).
void log_rejection(const Rejection& rejection);

}  // namespace ipstack_bridge::tcp::packet_input
