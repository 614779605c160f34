/*
 * Classifies a raw IP packet as ICMP, ordinary TCP segment or initial SYN, or rejects it with a
 * reason. Cheap length checks run first and establish the bounds that the later field reads rely
 * on; only a SYN without ACK then goes through the full wire parsers. The connection key is built
 * from the addresses and ports read directly from the headers. Rejections are returned as values
 * and logged separately, through one rate limiter shared by the whole process.
 */
#include "ipstack_bridge/tcp/packet_input/inspection.h"

#include <variant>

#include "common/log.h"
#include "ipstack_bridge/tcp/packet_input/admission_queue.h"
#include "common/log_limit.h"
#include "ipstack/wire/ip.h"
#include "ipstack/wire/tcp.h"

namespace ipstack_bridge::tcp::packet_input {
namespace {
namespace wire = ipstack::wire;
constexpr std::uint8_t kIcmp = 1, kIcmpv6 = 58;

common::log_limit::LogLimit& rejection_lines() {
  static common::log_limit::LogLimit limit;
  return limit;
}

// The full parse of an initial SYN, as the interface parses IP and TCP; `segment` is the TCP
// part already found plausible. A TCP checksum the device vouched for is not summed again (as
// the interface skips it): the device may have left it partial.
bool valid_initial_syn(std::span<const std::uint8_t> packet, bool v4, bool tcp_vouched) {
  wire::IpAddress src, dst;
  std::span<const std::uint8_t> segment;
  if (v4) {
    auto ip = wire::Ipv4Packet::new_checked(packet);
    if (!ip) return false;
    auto repr = wire::Ipv4Repr::parse(*ip, wire::ChecksumModes{});
    if (!repr) return false;
    src = repr->src_addr;
    dst = repr->dst_addr;
    segment = ip->payload();
  } else {
    auto ip = wire::Ipv6Packet::new_checked(packet);
    if (!ip) return false;
    auto repr = wire::Ipv6Repr::parse(*ip);
    if (!repr) return false;
    src = repr->src_addr;
    dst = repr->dst_addr;
    segment = ip->payload();
  }
  if (!wire::is_unicast(dst)) return false;
  const auto* src_v4 = std::get_if<wire::Ipv4Address>(&src);
  if (!wire::is_unicast(src) && !(src_v4 && wire::is_unspecified(*src_v4))) return false;
  auto tcp = wire::TcpPacket::new_checked(segment);
  if (!tcp) return false;
  wire::ChecksumModes modes{};
  if (tcp_vouched) modes.tcp = wire::Checksum::Tx;
  auto repr = wire::TcpRepr::parse(*tcp, src, dst, modes);
  if (!repr) return false;
  // A missing segment size option is fine, but one that announces zero makes the SYN invalid.
  return !(repr->max_seg_size && *repr->max_seg_size == 0);
}

// Does no bounds check: the caller must have made sure that 4 or 16 octets are present from `at`.
wire::IpAddress address_at(std::span<const std::uint8_t> p, std::size_t at, bool v4) {
  if (v4) {
    wire::Ipv4Address a;
    std::copy_n(p.begin() + static_cast<std::ptrdiff_t>(at), 4, a.octets.begin());
    return a;
  }
  wire::Ipv6Address a;
  std::copy_n(p.begin() + static_cast<std::ptrdiff_t>(at), 16, a.octets.begin());
  return a;
}
}  // namespace

std::expected<InspectedPacket, Rejection> inspect(std::span<const std::uint8_t> p, bool tcp_checksum_vouched) {
  const Rejection invalid_ip{Rejection::Kind::InvalidIp, 0};
  if (p.empty()) return std::unexpected(invalid_ip);
  const unsigned version = p[0] >> 4;
  std::size_t tcp_at = 0, length = 0;
  std::uint8_t protocol = 0;
  if (version == 4) {
    // The low four bits count 32-bit words: a first octet of 0x45 gives 5 * 4 = 20 octets of
    // header.
    const std::size_t ihl = std::size_t{p[0] & 0x0Fu} * 4;
    if (p.size() < 20 || p.size() < ihl) return std::unexpected(invalid_ip);
    const std::size_t total = wire::read_u16(p, 2);
    // With a 20-octet header and a total length of 40 in a 60-octet buffer, `length` becomes 20
    // and the last 20 octets are ignored. A total below the header length would make the
    // subtraction wrap around.
    if (total < ihl || total > p.size()) return std::unexpected(invalid_ip);
    protocol = p[9];
    tcp_at = ihl;
    length = total - ihl;  // octets past the total length are not the packet's
  } else if (version == 6) {
    if (p.size() < 40) return std::unexpected(invalid_ip);
    const std::size_t payload = wire::read_u16(p, 4);
    if (p.size() < 40 + payload) return std::unexpected(invalid_ip);
    protocol = p[6];  // extension headers are not followed
    tcp_at = 40;
    length = payload;
  } else {
    return std::unexpected(invalid_ip);
  }
  // ICMP leaves before any TCP field is read, and without a key. Every other protocol number is
  // read as TCP from here on.
  if (protocol == kIcmp || protocol == kIcmpv6) return InspectedPacket{PacketKind::Icmp, std::nullopt};

  const bool v4 = version == 4;
  const wire::IpAddress src = address_at(p, v4 ? 12 : 8, v4);
  const wire::IpAddress dst = address_at(p, v4 ? 16 : 24, v4);
  const auto segment = p.subspan(tcp_at, length);
  // The length test must come first, since it makes reading octet 12 valid. The data offset in
  // that octet's upper half also counts 32-bit words, at least 5: a value of 8 needs 32 octets, so
  // a 24-octet segment is rejected.
  if (length < 20 || (segment[12] >> 4) < 5 || static_cast<std::size_t>(segment[12] >> 4) * 4 > length) {
    return std::unexpected(Rejection{Rejection::Kind::InvalidTcp, length});
  }
  TcpConnectionKey key{{src, wire::read_u16(segment, 0)}, {dst, wire::read_u16(segment, 2)}};
  const std::uint8_t flags = segment[13];
  // A SYN with ACK set counts as an ordinary segment and is not parsed further.
  const bool initial_syn = (flags & wire::TcpPacket::kSyn) != 0 && (flags & wire::TcpPacket::kAck) == 0;
  if (!initial_syn) return InspectedPacket{PacketKind::Segment, std::move(key)};
  // The whole packet is passed, not just the segment, because the TCP checksum also covers the IP
  // addresses.
  if (!valid_initial_syn(p, v4, tcp_checksum_vouched)) return std::unexpected(Rejection{Rejection::Kind::InvalidSyn, length});
  return InspectedPacket{PacketKind::InitialSyn, std::move(key)};
}

void log_rejection(const Rejection& rejection) {
  using common::log::Level;
  switch (rejection.kind) {
    case Rejection::Kind::InvalidIp:
      rejection_lines().emit(Level::Error, kLogTarget, "invalid TCP IP packet: Error");
      break;
    case Rejection::Kind::InvalidTcp:
      rejection_lines().emit(Level::Error, kLogTarget, "invalid TCP packet",
                             {{"error", "wire::Error"}, {"payload_length", rejection.payload_length}});
      break;
    case Rejection::Kind::InvalidSyn:
      rejection_lines().emit(Level::Error, kLogTarget, "invalid initial TCP SYN",
                             {{"payload_length", rejection.payload_length}});
      break;
  }
}

}  // namespace ipstack_bridge::tcp::packet_input
