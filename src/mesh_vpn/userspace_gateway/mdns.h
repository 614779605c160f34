// Rules of the userspace gateway's mDNS question parser, and the scope of one device's Home mDNS
// exchange.
//
//   if (last_label.size() == 5 && mdns::is_local_label(std::span<const std::uint8_t, 5>(last_label.data(), 5))) take();
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/ip_network.h"

namespace mesh_vpn::userspace_gateway::mdns {

// True for the label "local" in any mix of ASCII case.
bool is_local_label(std::span<const std::uint8_t, 5> label);

// The addresses and networks of the Home mDNS exchange of one device, set once per Home session
// when its forwarder is prepared.
struct HomeMdnsScope {
  std::vector<common::ip_network::IpAddress> addresses{};
  std::vector<common::ip_network::IpNetwork> networks{};
};

}  // namespace mesh_vpn::userspace_gateway::mdns
