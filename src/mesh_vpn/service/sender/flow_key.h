// InspectedPacket and PacketFlowKey: what the tunnel packet inspection makes of a packet it
// accepts (a summary over the packet's bytes), and the part of an outbound packet's flow key that
// comes from the packet itself (addresses, protocol and ports), as the flow-key function derives
// it from an inspected packet. The outbound queue adds the destination, the Home authorization
// and the traffic class.
//
//   PacketFlowKey key{.ports = {{40000, 53}}, .protocol = 17, .source = a, .destination = b};
//   key == other;   // presence first; the contents of absent fields are not compared
#pragma once

#include <cstdint>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>

#include "common/ip_network.h"

namespace mesh_vpn::service::sender {

// Borrows the packet's bytes: valid as long as they are.
struct InspectedPacket {
  std::size_t length = 0;
  common::ip_network::IpAddress source;
  common::ip_network::IpAddress destination;
  std::span<const std::uint8_t> bytes;
};

struct PacketFlowKey {
  // Source and destination port, present only for unfragmented TCP and UDP with a sound header.
  std::optional<std::pair<std::uint16_t, std::uint16_t>> ports;
  // The IPv4 protocol or IPv6 next header byte; absent when the packet is too short for it.
  std::optional<std::uint8_t> protocol;
  common::ip_network::IpAddress source;
  common::ip_network::IpAddress destination;

  friend bool operator==(const PacketFlowKey&, const PacketFlowKey&) = default;
};

}  // namespace mesh_vpn::service::sender
