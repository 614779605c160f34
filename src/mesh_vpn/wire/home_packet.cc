/*
 * Decides whether one packet to or from an admitted Home device may pass, and reports its ports
 * and whether it opens a flow. The addresses are judged first, then the IP header, then the
 * transport header, and last the port rules, which need the parsed ports. The addresses come from
 * the caller and are not read again from the bytes, so both must belong to the same packet. The
 * first broken rule ends the check with its own text.
 */
#include "mesh_vpn/wire/home_packet.h"

#include <algorithm>

#include "common/result.h"
#include "mesh_vpn/home_policy.h"

namespace mesh_vpn::wire::home_packet {

using common::ip_network::IpAddress;

namespace {

std::unexpected<VpnError> refuse(const char* text) { return std::unexpected(VpnError::packet(text)); }

bool is_host_access_endpoint(const IpAddress& a) {
  return a.is_v4() && a.to_v4() == boost::asio::ip::address_v4({10, 77, 0, 1});
}

bool is_discovery_port(std::uint16_t port) { return port == 53 || port == 853 || port == 5353 || port == 5355; }

// Reads no length itself, so callers check the size first. The bytes 0x14 0xE9 give 5353.
std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

}  // namespace

common::Result<HomeTransportSummary, VpnError> check_headers(const HomePacket& packet,
                                                            const HomePacketAuthorization& auth,
                                                            HomePacketDirection direction) {
  // Both directions share the rules below: own is the device's side of the packet and peer the
  // other side, whichever of them sent it.
  const bool from_device = direction == HomePacketDirection::FromDevice;
  const IpAddress& own = from_device ? packet.source : packet.destination;
  const IpAddress& peer = from_device ? packet.destination : packet.source;

  bool own_ok = own.is_v4() ? own.to_v4().to_bytes() == auth.tunnel_ipv4 : own.to_v6().to_bytes() == auth.tunnel_ipv6;
  if (!own_ok) return refuse("Home packet has an incorrect tunnel address");

  const bool endpoint = std::find(auth.virtual_endpoints.begin(), auth.virtual_endpoints.end(), peer) !=
                        auth.virtual_endpoints.end();
  // A listed virtual endpoint is exempt from the reserved ranges, but it still has to lie inside
  // the admitted routes.
  if (!endpoint && home_policy::is_reserved_address(peer)) return refuse("Home packet targets a reserved address");
  bool routed;
  if (auth.route_set) {
    routed = auth.route_set->contains(auth.admitted_routes, peer);
  } else {
    address_ranges::RouteSetCache once;
    routed = once.contains(auth.admitted_routes, peer);
  }
  if (!routed) return refuse("Home packet is outside its admitted routes");

  std::span<const std::uint8_t> bytes = packet.bytes;
  if (bytes.empty()) return refuse("Home IP header is invalid");
  std::uint8_t protocol;
  std::size_t header;
  switch (bytes[0] >> 4) {
    case 4:
      if (bytes.size() < 20) return refuse("Home IP header is invalid");
      // Only a 20-byte header passes, so the transport header has a fixed place: 0x45 is accepted,
      // 0x46 carries options. Bit 0x20 says that more fragments follow, and the low five bits with
      // byte 7 are the fragment offset. The don't-fragment bit, 0x40, is allowed.
      if ((bytes[0] & 0x0F) != 5 || (bytes[6] & 0x20) != 0 || (bytes[6] & 0x1F) != 0 || bytes[7] != 0) {
        return refuse("Home IPv4 fragments and options are unsupported");
      }
      protocol = bytes[9];
      header = 20;
      break;
    case 6:
      if (bytes.size() < 40) return refuse("Home IP header is invalid");
      // The next-header byte is taken as the transport protocol, so an extension header, such as
      // 44 for a fragment, ends in the default case below.
      protocol = bytes[6];
      header = 40;
      break;
    default:
      return refuse("Home IP header is invalid");
  }
  std::span<const std::uint8_t> transport = bytes.subspan(header);
  HomeTransportSummary summary;
  switch (protocol) {
    case 1:
      summary.opens_flow = !transport.empty() && transport[0] == 8;
      break;
    case 58:
      break;
    case 6: {
      if (transport.size() < 20) return refuse("Home transport header is truncated");
      // The offset counts 32-bit words: 5 is the bare 20-byte header, and 8 needs at least 32
      // bytes here.
      std::size_t offset = transport[12] >> 4;
      if (offset < 5 || offset * 4 > transport.size()) return refuse("Home TCP header is invalid");
      summary.has_ports = true;
      summary.source_port = be16(transport, 0);
      summary.destination_port = be16(transport, 2);
      // Flags 0x02 open a connection; the answer, 0x12, carries ACK and does not.
      summary.opens_flow = (transport[13] & 0x02) != 0 && (transport[13] & 0x10) == 0;
      break;
    }
    case 17:
      if (transport.size() < 8) return refuse("Home transport header is truncated");
      // The UDP length includes its 8-byte header and must match exactly, so neither cut nor
      // trailing bytes pass.
      if (be16(transport, 4) != transport.size()) return refuse("Home UDP length is invalid");
      summary.has_ports = true;
      summary.source_port = be16(transport, 0);
      summary.destination_port = be16(transport, 2);
      break;
    default:
      return refuse("Home transport protocol or IPv6 extension is unsupported");
  }

  // The port on the peer's side: a query from 50000 to 53 and its answer from 53 to 50000 both
  // give 53.
  const std::uint16_t home_port = from_device ? summary.destination_port : summary.source_port;
  const bool discovery = summary.has_ports && is_discovery_port(home_port);
  const bool host_access = is_host_access_endpoint(peer);
  const char* endpoint_text = "Home virtual endpoint permits only DNS and IPv4 host access";
  if (endpoint) {
    // The host access address takes ICMP and ports outside discovery as well as 53; another
    // endpoint takes port 53 alone, and nothing without ports.
    if (host_access) {
      if (discovery && home_port != 53) return refuse(endpoint_text);
    } else if (!summary.has_ports || home_port != 53) {
      return refuse(endpoint_text);
    }
  }
  // Answers to connections that the device opened still pass, because they do not set opens_flow.
  if (!from_device && host_access && summary.opens_flow) {
    return refuse("Home host access cannot open connections to this device");
  }
  if (summary.has_ports && home_port == 5353) return refuse("Home discovery traffic is unsupported");
  // Applies to 53, 853 and 5355, since 5353 has already been refused for every peer. Packets to
  // the device are not held to this rule.
  if (from_device && !endpoint && discovery && !auth.dns_to_other_destinations) {
    return refuse("Home DNS must use the admitted virtual endpoint");
  }
  return summary;
}

}  // namespace mesh_vpn::wire::home_packet
