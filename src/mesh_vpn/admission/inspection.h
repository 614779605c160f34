// Tunnel packet inspection: whether bytes that cross the tunnel between a paired device and the
// host are one well-formed IPv4 or IPv6 packet that fits the tunnel MTU and whose addresses may
// be used on the tunnel. A pure function of its input, run once per packet on every packet path.
//
//   auto packet = inspection::inspect_tunnel_packet(bytes, mtu);
//   if (!packet) return drop(packet.error());   // `Packet` "length 1501 exceeds MTU 1500", ...
//   route(packet->destination);
//   auto key = service::sender::flow_key(*packet);   // addresses, protocol, ports
//
// The only multicast, broadcast or unspecified destination a packet may carry is multicast DNS
// (UDP to port 5353 of 224.0.0.251 or, with UDP directly after the fixed header, ff02::fb).
// Nothing else is checked: options, hop limits and extension headers pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/ip_network.h"
#include "common/result.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/service/sender/flow_key.h"

namespace mesh_vpn::admission::inspection {

// A packet that passed the inspection; it borrows the bytes.
using service::sender::InspectedPacket;

// `Packet` with the text of the first check that fails, in this order: "length {n} exceeds MTU
// {mtu}", "unknown IP version"; IPv4: "IPv4 packet is shorter than its header", "invalid IPv4
// header length", "declared IPv4 length does not match packet length", "invalid IPv4 header
// checksum"; IPv6: "IPv6 packet is shorter than its header", "declared IPv6 length does not match
// packet length"; then "invalid source address {a}", "invalid destination address {a}". Reads
// only the header (and the UDP port of a multicast DNS candidate); allocates only a refusal.
common::Result<InspectedPacket, VpnError> inspect_tunnel_packet(std::span<const std::uint8_t> bytes, std::uint16_t mtu);

// Whether `packet`, sent to `destination`, is a multicast DNS query: UDP to port 5353 of
// 224.0.0.251 in an unfragmented IPv4 packet of at least 28 bytes whose UDP header lies within
// it, or of ff02::fb with UDP right after the fixed IPv6 header in at least 48 bytes. Any bytes
// are safe to give; reads nothing beyond them.
bool is_mdns_query(std::span<const std::uint8_t> packet, const common::ip_network::IpAddress& destination);

}  // namespace mesh_vpn::admission::inspection

namespace mesh_vpn::service::sender {

// The part of an outbound packet's fair-queue flow key that comes from the packet itself: its
// addresses, its protocol and, for unfragmented TCP and UDP with a consistent transport header
// (UDP Length equal to what follows the IP header; TCP Data Offset at least 5 and within it), its
// ports. Never fails: what cannot be read is left out, so all fragments of one IPv4 datagram share
// one key. Reads at most the IP header and 16 bytes of the transport header; allocates nothing.
PacketFlowKey flow_key(const InspectedPacket& packet);

}  // namespace mesh_vpn::service::sender
