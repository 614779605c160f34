// Rules of the userspace gateway's mDNS question parser.
//
//   if (last_label.size() == 5 && mdns::is_local_label(std::span<const std::uint8_t, 5>(last_label.data(), 5))) take();
#pragma once

#include <cstdint>
#include <span>

namespace mesh_vpn::userspace_gateway::mdns {

// True for the label "local" in any mix of ASCII case.
bool is_local_label(std::span<const std::uint8_t, 5> label);

}  // namespace mesh_vpn::userspace_gateway::mdns
