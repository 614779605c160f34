#include "mesh_vpn/admission/inspection.h"

#include <array>
#include <utility>
#include <string>

#include <fmt/format.h>

namespace mesh_vpn::admission::inspection {

// Shared with the flow key below.
static std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;

namespace {

using common::ip_network::IpAddress;
namespace ip = boost::asio::ip;

constexpr std::uint16_t kMdnsPort = 5353;

VpnError refuse(std::string text) { return VpnError::packet(std::move(text)); }

IpAddress v4_at(std::span<const std::uint8_t> b, std::size_t at) {
  return ip::address_v4(ip::address_v4::bytes_type{b[at], b[at + 1], b[at + 2], b[at + 3]});
}

IpAddress v6_at(std::span<const std::uint8_t> b, std::size_t at) {
  ip::address_v6::bytes_type a{};
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = b[at + i];
  return ip::address_v6(a);
}

bool ipv4_checksum_ok(std::span<const std::uint8_t> header) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < header.size(); i += 2) sum += be16(header, i);
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  return sum == 0xffff;
}


bool ipv6_unspecified_or_loopback(std::span<const std::uint8_t> b, std::size_t at, bool loopback_too) {
  for (std::size_t i = 0; i < 15; ++i)
    if (b[at + i] != 0) return false;
  return b[at + 15] == 0 || (loopback_too && b[at + 15] == 1);
}

common::Result<InspectedPacket, VpnError> inspect_v4(std::span<const std::uint8_t> b) {
  if (b.size() < 20) return std::unexpected(refuse("IPv4 packet is shorter than its header"));
  const std::size_t header_length = static_cast<std::size_t>(b[0] & 0x0f) * 4;
  if (header_length < 20 || header_length > b.size()) return std::unexpected(refuse("invalid IPv4 header length"));
  if (be16(b, 2) != b.size()) return std::unexpected(refuse("declared IPv4 length does not match packet length"));
  if (!ipv4_checksum_ok(b.first(header_length))) return std::unexpected(refuse("invalid IPv4 header checksum"));
  const std::uint8_t s0 = b[12];
  const bool source_all_ones = b[12] == 255 && b[13] == 255 && b[14] == 255 && b[15] == 255;
  const bool source_zero = b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 0;
  if (source_all_ones || source_zero || (s0 >= 224 && s0 <= 239) || s0 == 127) {
    return std::unexpected(refuse(fmt::format("invalid source address {}", v4_at(b, 12).to_string())));
  }
  const std::uint8_t d0 = b[16];
  const bool destination_all_ones = b[16] == 255 && b[17] == 255 && b[18] == 255 && b[19] == 255;
  const bool destination_zero = b[16] == 0 && b[17] == 0 && b[18] == 0 && b[19] == 0;
  if (((d0 >= 224 && d0 <= 239) || destination_all_ones || destination_zero) && !is_mdns_query(b, v4_at(b, 16))) {
    return std::unexpected(refuse(fmt::format("invalid destination address {}", v4_at(b, 16).to_string())));
  }
  return InspectedPacket{.length = b.size(), .source = v4_at(b, 12), .destination = v4_at(b, 16), .bytes = b};
}

common::Result<InspectedPacket, VpnError> inspect_v6(std::span<const std::uint8_t> b) {
  if (b.size() < 40) return std::unexpected(refuse("IPv6 packet is shorter than its header"));
  if (static_cast<std::size_t>(be16(b, 4)) + 40 != b.size()) {
    return std::unexpected(refuse("declared IPv6 length does not match packet length"));
  }
  if (ipv6_unspecified_or_loopback(b, 8, true) || b[8] == 0xff) {
    return std::unexpected(refuse(fmt::format("invalid source address {}", v6_at(b, 8).to_string())));
  }
  if ((b[24] == 0xff || ipv6_unspecified_or_loopback(b, 24, false)) && !is_mdns_query(b, v6_at(b, 24))) {
    return std::unexpected(refuse(fmt::format("invalid destination address {}", v6_at(b, 24).to_string())));
  }
  return InspectedPacket{.length = b.size(), .source = v6_at(b, 8), .destination = v6_at(b, 24), .bytes = b};
}

}  // namespace

bool is_mdns_query(std::span<const std::uint8_t> b, const common::ip_network::IpAddress& destination) {
  if (destination.is_v4()) {
    static constexpr ip::address_v4::bytes_type kGroup{224, 0, 0, 251};
    if (destination.to_v4().to_bytes() != kGroup || b.size() < 28) return false;
    const std::size_t header_length = static_cast<std::size_t>(b[0] & 0x0f) * 4;
    const bool fragment = (b[6] & 0x20) != 0 || (be16(b, 6) & 0x1fff) != 0;
    return b[9] == kUdp && !fragment && b.size() >= header_length + 4 && be16(b, header_length + 2) == kMdnsPort;
  }
  static constexpr ip::address_v6::bytes_type kGroup{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb};
  // Only the fixed header's next header is looked at: UDP behind an extension header is not a query.
  return destination.to_v6().to_bytes() == kGroup && b.size() >= 48 && b[6] == kUdp && be16(b, 42) == kMdnsPort;
}

common::Result<InspectedPacket, VpnError> inspect_tunnel_packet(std::span<const std::uint8_t> bytes, std::uint16_t mtu) {
  if (bytes.size() > mtu) return std::unexpected(refuse(fmt::format("length {} exceeds MTU {}", bytes.size(), mtu)));
  if (bytes.empty()) return std::unexpected(refuse("unknown IP version"));
  switch (bytes[0] >> 4) {
    case 4:
      return inspect_v4(bytes);
    case 6:
      return inspect_v6(bytes);
    default:
      return std::unexpected(refuse("unknown IP version"));
  }
}

}  // namespace mesh_vpn::admission::inspection

namespace mesh_vpn::service::sender {

PacketFlowKey flow_key(const InspectedPacket& packet) {
  PacketFlowKey key;
  key.source = packet.source;
  key.destination = packet.destination;
  const auto b = packet.bytes;
  std::size_t transport = 0;
  if (packet.source.is_v6()) {
    if (b.size() < 40 || (b[0] >> 4) != 6) return key;
    key.protocol = b[6];
    transport = 40;
  } else {
    if (b.size() < 20 || (b[0] >> 4) != 4) return key;
    const std::size_t header_length = static_cast<std::size_t>(b[0] & 0x0f) * 4;
    if (header_length < 20 || header_length > b.size()) return key;
    key.protocol = b[9];
    const bool fragment = (b[6] & 0x20) != 0 || (admission::inspection::be16(b, 6) & 0x1fff) != 0;
    if (fragment) return key;
    transport = header_length;
  }
  const std::size_t remaining = b.size() - transport;
  const auto t = b.subspan(transport);
  bool has_ports = false;
  if (*key.protocol == admission::inspection::kUdp) {
    has_ports = remaining >= 8 && admission::inspection::be16(t, 4) == remaining;
  } else if (*key.protocol == admission::inspection::kTcp) {
    const std::size_t data_offset = remaining >= 20 ? static_cast<std::size_t>(t[12] >> 4) : 0;
    has_ports = remaining >= 20 && data_offset >= 5 && data_offset * 4 <= remaining;
  }
  if (has_ports) key.ports = std::pair<std::uint16_t, std::uint16_t>{admission::inspection::be16(t, 0), admission::inspection::be16(t, 2)};
  return key;
}

}  // namespace mesh_vpn::service::sender
