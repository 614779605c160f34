// One packet the interface sends: its IP header and the upper-layer message, written into the
// device's zero-filled transmit buffer in one go. Payload spans borrow from the socket buffer or
// the received packet they answer, which stay put until the write.
//
//   OutPacket p{ip, wire::Icmpv4Repr{echo}};
//   std::move(tx).consume(p.total_len(), [&](std::span<std::uint8_t> out) { p.write(out, caps); });
#pragma once

#include <span>
#include <variant>

#include "ipstack/wire/icmp.h"
#include "ipstack/wire/ip.h"
#include "ipstack/wire/address.h"
#include "ipstack/wire/tcp.h"
#include "ipstack/wire/udp.h"

namespace ipstack::iface {

struct UdpOut {
  wire::UdpRepr repr;
  std::span<const std::uint8_t> payload;
};

struct OutPacket {
  wire::IpRepr ip;
  std::variant<wire::TcpRepr, UdpOut, wire::Icmpv4Repr, wire::Icmpv6Repr> body;

  std::size_t body_len() const;
  std::size_t total_len() const { return ip.header_len() + body_len(); }
  // `out` holds exactly total_len() bytes; the header's payload length is the body's.
  void write(std::span<std::uint8_t> out, const wire::ChecksumModes& caps) const;
};

}  // namespace ipstack::iface
