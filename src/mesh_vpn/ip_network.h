// The VPN runtime's names for the IP address and network types of common/ip_network.h.
#pragma once

#include "common/ip_network.h"

namespace mesh_vpn {

using common::ip_network::IpAddress;
using common::ip_network::IpNetwork;
using common::ip_network::address_bytes16;
using common::ip_network::ipv4_from_u32;
using common::ip_network::ipv4_to_u32;
using common::ip_network::ipv6_from_bytes;

}  // namespace mesh_vpn
