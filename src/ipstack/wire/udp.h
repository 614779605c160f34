// UDP datagrams: the checked view, the ports, and emit with the pseudo-header checksum.
//
//   auto packet = UdpPacket::new_checked(ip_payload);
//   auto repr = UdpRepr::parse(*packet, src, dst, caps);   // packet->payload() is the data
//   repr->emit(out, src, dst, payload, caps);               // out.size() == repr->header_len() + payload.size()
#pragma once

#include "ipstack/wire/ip.h"

namespace ipstack::wire {

class UdpPacket {
 public:
  // At least 8 bytes; the length field at least 8 and inside the buffer.
  static Result<UdpPacket> new_checked(std::span<const std::uint8_t> buffer);
  std::uint16_t src_port() const { return read_u16(bytes_, 0); }
  std::uint16_t dst_port() const { return read_u16(bytes_, 2); }
  std::uint16_t len() const { return read_u16(bytes_, 4); }
  std::uint16_t checksum() const { return read_u16(bytes_, 6); }
  // The datagram the length field covers, header included.
  std::span<const std::uint8_t> datagram() const { return bytes_.first(len()); }
  std::span<const std::uint8_t> payload() const { return bytes_.subspan(8, len() - 8u); }

 private:
  explicit UdpPacket(std::span<const std::uint8_t> b) : bytes_(b) {}
  std::span<const std::uint8_t> bytes_;
};

struct UdpRepr {
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;

  static constexpr std::size_t max_payload = 65527;
  static Result<UdpRepr> parse(const UdpPacket& packet, const IpAddress& src, const IpAddress& dst,
                               const ChecksumModes& caps);
  static constexpr std::size_t header_len() { return 8; }
  // `out` holds exactly header and payload; a computed checksum of zero goes out as 0xFFFF.
  void emit(std::span<std::uint8_t> out, const IpAddress& src, const IpAddress& dst,
            std::span<const std::uint8_t> payload, const ChecksumModes& caps) const;
  friend bool operator==(const UdpRepr&, const UdpRepr&) = default;
};

}  // namespace ipstack::wire
