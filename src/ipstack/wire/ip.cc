/*
 * Checks, decodes and writes IPv4 and IPv6 headers, and computes the sums that upper-layer
 * protocols need. The new_checked() functions do the length checks once, and the accessors and
 * parse() then read at fixed offsets relying on them. Parsed headers hold copies of the addresses,
 * whereas packet views and extension header data borrow the input buffer. Malformed input comes
 * back as an error, but impossible values from a caller, such as an oversized payload length or
 * mixed address families, abort the process.
 */
#include "ipstack/wire/ip.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/internet_checksum.h"

namespace ipstack::wire {

Result<Ipv4Packet> Ipv4Packet::new_checked(std::span<const std::uint8_t> buffer) {
  if (buffer.size() < 20 || (buffer[0] >> 4) != 4) return std::unexpected(Error{});
  Ipv4Packet p(buffer);
  if (p.header_len() < 20 || p.header_len() > buffer.size()) return std::unexpected(Error{});
  // A total length below the header length would make the subtraction in payload() wrap. A buffer
  // longer than the total is accepted: with 46 bytes and a total of 40, the last 6 are left out of
  // the payload.
  if (p.total_len() < p.header_len() || p.total_len() > buffer.size()) return std::unexpected(Error{});
  return p;
}

Ipv4Address Ipv4Packet::src_addr() const {
  Ipv4Address a;
  std::copy_n(bytes_.begin() + 12, 4, a.octets.begin());
  return a;
}

Ipv4Address Ipv4Packet::dst_addr() const {
  Ipv4Address a;
  std::copy_n(bytes_.begin() + 16, 4, a.octets.begin());
  return a;
}

// Covers the options as well, and includes the stored checksum, which brings an intact header to
// 0xFFFF.
bool Ipv4Packet::verify_checksum() const { return common::internet_sum(bytes_.first(header_len())) == 0xFFFF; }

Result<Ipv4Repr> Ipv4Repr::parse(const Ipv4Packet& packet, const ChecksumModes& caps) {
  if (verifies(caps.ipv4) && !packet.verify_checksum()) return std::unexpected(Error{});
  // Both tests are needed: a first fragment has offset 0 but more to follow, and a last one has
  // nothing to follow but a nonzero offset.
  if (packet.more_frags() || packet.frag_offset() != 0) return std::unexpected(Error{});
  return Ipv4Repr{packet.src_addr(), packet.dst_addr(), packet.next_header(), packet.payload().size(),
                  packet.hop_limit()};
}

void Ipv4Repr::emit(std::span<std::uint8_t> h, const ChecksumModes& caps) const {
  // The total length field has 16 bits and includes the header, so the payload can be at most
  // 65535 - 20 = 65515 bytes.
  if (h.size() < header_len() || payload_len > 0xFFFF - header_len()) std::abort();
  h[0] = 0x45;
  h[1] = 0;
  write_u16(h, 2, static_cast<std::uint16_t>(header_len() + payload_len));
  write_u16(h, 4, 0);
  write_u16(h, 6, 0x4000);
  h[8] = hop_limit;
  h[9] = static_cast<std::uint8_t>(next_header);
  // The field must be zero while the sum is taken; it stays zero if checksums are not computed
  // here.
  write_u16(h, 10, 0);
  std::copy(src_addr.octets.begin(), src_addr.octets.end(), h.begin() + 12);
  std::copy(dst_addr.octets.begin(), dst_addr.octets.end(), h.begin() + 16);
  if (computes(caps.ipv4)) write_u16(h, 10, static_cast<std::uint16_t>(~common::internet_sum(h.first(20))));
}

Result<Ipv6Packet> Ipv6Packet::new_checked(std::span<const std::uint8_t> buffer) {
  if (buffer.size() < 40 || (buffer[0] >> 4) != 6) return std::unexpected(Error{});
  Ipv6Packet p(buffer);
  if (buffer.size() < 40 + std::size_t{p.payload_len()}) return std::unexpected(Error{});
  return p;
}

Ipv6Address Ipv6Packet::src_addr() const {
  Ipv6Address a;
  std::copy_n(bytes_.begin() + 8, 16, a.octets.begin());
  return a;
}

Ipv6Address Ipv6Packet::dst_addr() const {
  Ipv6Address a;
  std::copy_n(bytes_.begin() + 24, 16, a.octets.begin());
  return a;
}

// Cannot fail: the view has checked the lengths, and an IPv6 header has no checksum of its own.
Result<Ipv6Repr> Ipv6Repr::parse(const Ipv6Packet& packet) {
  return Ipv6Repr{packet.src_addr(), packet.dst_addr(), packet.next_header(), packet.payload_len(), packet.hop_limit()};
}

void Ipv6Repr::emit(std::span<std::uint8_t> h) const {
  if (h.size() < header_len() || payload_len > 0xFFFF) std::abort();
  // Version 6 with traffic class and flow label zero; parsing does not keep those two, so they are
  // lost on re-emission.
  write_u32(h, 0, 0x60000000);
  write_u16(h, 4, static_cast<std::uint16_t>(payload_len));
  h[6] = static_cast<std::uint8_t>(next_header);
  h[7] = hop_limit;
  std::copy(src_addr.octets.begin(), src_addr.octets.end(), h.begin() + 8);
  std::copy(dst_addr.octets.begin(), dst_addr.octets.end(), h.begin() + 24);
}

Result<Ipv6ExtHeader> Ipv6ExtHeader::new_checked(std::span<const std::uint8_t> buffer) {
  // The length byte counts 8-byte units beyond the first 8 bytes: a value of 1 needs 16 bytes, of
  // which data() returns 14.
  if (buffer.size() < 8 || buffer.size() < 8 + 8 * std::size_t{buffer[1]}) return std::unexpected(Error{});
  return Ipv6ExtHeader(buffer);
}

Result<Ipv6ExtHeaderRepr> Ipv6ExtHeaderRepr::parse(const Ipv6ExtHeader& header) {
  return Ipv6ExtHeaderRepr{header.next_header(), header.header_len(), header.data()};
}

std::string protocol_name(IpProtocol protocol) {
  // With no default case, a compiler that warns about unhandled enumerators can point out one
  // added without a name. Other numbers fall through to the return below.
  switch (protocol) {
    case IpProtocol::HopByHop: return "HopByHop";
    case IpProtocol::Icmp: return "Icmp";
    case IpProtocol::Igmp: return "Igmp";
    case IpProtocol::Tcp: return "Tcp";
    case IpProtocol::Udp: return "Udp";
    case IpProtocol::Ipv6Route: return "Ipv6Route";
    case IpProtocol::Ipv6Frag: return "Ipv6Frag";
    case IpProtocol::IpSecEsp: return "IpSecEsp";
    case IpProtocol::IpSecAh: return "IpSecAh";
    case IpProtocol::Icmpv6: return "Icmpv6";
    case IpProtocol::Ipv6NoNxt: return "Ipv6NoNxt";
    case IpProtocol::Ipv6Opts: return "Ipv6Opts";
  }
  return "Unknown(" + std::to_string(static_cast<unsigned>(protocol)) + ")";
}

void stop_with(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  std::abort();
}

namespace {

common::ChecksumAccumulator pseudo_header(const IpAddress& src, const IpAddress& dst, IpProtocol protocol,
                                          std::size_t length) {
  if (src.index() != dst.index()) std::abort();  // one family per pseudo-header
  common::ChecksumAccumulator acc;
  // Testing src alone is enough, as the families are known to match. The length field is 16 bits
  // wide for IPv4 and 32 for IPv6.
  if (const auto* s4 = std::get_if<Ipv4Address>(&src)) {
    acc.add_ipv4_pseudo_header(s4->octets, std::get<Ipv4Address>(dst).octets, static_cast<std::uint8_t>(protocol),
                               static_cast<std::uint16_t>(length));
  } else {
    acc.add_ipv6_pseudo_header(std::get<Ipv6Address>(src).octets, std::get<Ipv6Address>(dst).octets,
                               static_cast<std::uint8_t>(protocol), static_cast<std::uint32_t>(length));
  }
  return acc;
}

}  // namespace

std::uint16_t pseudo_header_sum(const IpAddress& src, const IpAddress& dst, IpProtocol protocol, std::size_t length) {
  return pseudo_header(src, dst, protocol, length).sum();
}

// The result is not complemented: a sender stores its complement, and a receiver expects 0xFFFF.
// The message's size goes into the pseudo-header, so the span must be the complete message, header
// included.
std::uint16_t upper_layer_sum(const IpAddress& src, const IpAddress& dst, IpProtocol protocol,
                              std::span<const std::uint8_t> message) {
  auto acc = pseudo_header(src, dst, protocol, message.size());
  acc.add(message);
  return acc.sum();
}

}  // namespace ipstack::wire
