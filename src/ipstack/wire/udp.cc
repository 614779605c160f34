#include "ipstack/wire/udp.h"

#include <algorithm>
#include <cstdlib>

namespace ipstack::wire {

Result<UdpPacket> UdpPacket::new_checked(std::span<const std::uint8_t> buffer) {
  if (buffer.size() < 8) return std::unexpected(Error{});
  UdpPacket p(buffer);
  if (p.len() < 8 || p.len() > buffer.size()) return std::unexpected(Error{});
  return p;
}

Result<UdpRepr> UdpRepr::parse(const UdpPacket& packet, const IpAddress& src, const IpAddress& dst,
                               const ChecksumModes& caps) {
  if (packet.dst_port() == 0) return std::unexpected(Error{});
  if (verifies(caps.udp)) {
    if (packet.checksum() == 0) {
      // No checksum: allowed over IPv4 only (RFC 8200 8.1 makes it mandatory over IPv6).
      if (!std::holds_alternative<Ipv4Address>(src)) return std::unexpected(Error{});
    } else if (upper_layer_sum(src, dst, IpProtocol::Udp, packet.datagram()) != 0xFFFF) {
      return std::unexpected(Error{});
    }
  }
  return UdpRepr{packet.src_port(), packet.dst_port()};
}

void UdpRepr::emit(std::span<std::uint8_t> out, const IpAddress& src, const IpAddress& dst,
                   std::span<const std::uint8_t> payload, const ChecksumModes& caps) const {
  if (payload.size() > max_payload || out.size() != header_len() + payload.size()) std::abort();
  write_u16(out, 0, src_port);
  write_u16(out, 2, dst_port);
  write_u16(out, 4, static_cast<std::uint16_t>(out.size()));
  write_u16(out, 6, 0);
  std::copy(payload.begin(), payload.end(), out.begin() + 8);
  if (computes(caps.udp)) {
    auto sum = static_cast<std::uint16_t>(~upper_layer_sum(src, dst, IpProtocol::Udp, out));
    write_u16(out, 6, sum == 0 ? 0xFFFF : sum);
  }
}

}  // namespace ipstack::wire
