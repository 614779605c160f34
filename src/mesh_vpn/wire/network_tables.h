// Network tables: IP networks written as the FlatBuffers network tables of the VPN helper and
// Home frames (family 1 for IPv4 or 2 for IPv6, the address bytes, the prefix length).
//
//   auto routes = wire::network_tables::write(builder, policy.routes);
//   auto vector = builder.CreateVector(routes);   // for the caller's table
#pragma once

#include <span>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "common/ip_network.h"

namespace mesh_vpn::generated {
struct HelperNetwork;
}

namespace mesh_vpn::wire::network_tables {

// One table per network, in order; an empty list writes nothing.
std::vector<flatbuffers::Offset<generated::HelperNetwork>> write(
    flatbuffers::FlatBufferBuilder& builder, std::span<const common::ip_network::IpNetwork> networks);

}  // namespace mesh_vpn::wire::network_tables
