// The header rules that every IP packet of an admitted Home device passes, in both directions,
// before the host forwards it.
//
//   auto summary = wire::home_packet::check_headers(packet, authorization, HomePacketDirection::FromDevice);
//   if (!summary) drop(packet);   // "IP packet rejected: Home packet is outside its admitted routes"
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/ip_network.h"
#include "common/result.h"
#include "mesh_vpn/address_ranges.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn {

enum class HomePacketDirection : std::uint8_t { FromDevice, ToDevice };

// What the check reads of a device's Home authorization.
struct HomePacketAuthorization {
  std::array<std::uint8_t, 4> tunnel_ipv4{};
  std::array<std::uint8_t, 16> tunnel_ipv6{};
  std::vector<common::ip_network::IpAddress> virtual_endpoints{};  // the virtual DNS endpoints of the admission
  // The authorization's shared route list and the cache compiled from it (none: the list is
  // compiled for this one check).
  std::shared_ptr<const address_ranges::RouteList> admitted_routes{};
  address_ranges::RouteSetCache* route_set = nullptr;
  bool dns_to_other_destinations = false;
};

struct HomeTransportSummary {
  bool has_ports = false;
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  bool opens_flow = false;  // a TCP SYN without ACK, or an ICMP echo request
};

// One packet with the addresses the caller read from its IP header.
struct HomePacket {
  std::span<const std::uint8_t> bytes;
  common::ip_network::IpAddress source;
  common::ip_network::IpAddress destination;
};

namespace wire::home_packet {

common::Result<HomeTransportSummary, VpnError> check_headers(const HomePacket& packet,
                                                            const HomePacketAuthorization& authorization,
                                                            HomePacketDirection direction);

}  // namespace wire::home_packet
}  // namespace mesh_vpn
