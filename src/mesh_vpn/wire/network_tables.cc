/*
 * Writes networks as child tables into the caller's builder and returns their offsets, which mean
 * something only in that builder. FlatBuffers cannot nest tables under construction, so this has
 * to run before the caller starts its own.
 */
#include "mesh_vpn/wire/network_tables.h"

#include "home_helper_generated.h"

namespace mesh_vpn::wire::network_tables {

using common::ip_network::address_bytes16;
using common::ip_network::IpNetwork;

std::vector<flatbuffers::Offset<generated::HelperNetwork>> write(flatbuffers::FlatBufferBuilder& builder,
                                                                 std::span<const IpNetwork> networks) {
  std::vector<flatbuffers::Offset<generated::HelperNetwork>> tables;
  tables.reserve(networks.size());
  for (const IpNetwork& n : networks) {
    auto bytes = address_bytes16(n.address);
    bool v4 = n.is_ipv4();
    // An IPv4 address sits in the last 4 of the 16 bytes.
    auto octets = v4 ? builder.CreateVector(bytes.data() + 12, 4) : builder.CreateVector(bytes.data(), 16);
    tables.push_back(generated::CreateHelperNetwork(builder, v4 ? 1 : 2, octets, n.prefix_length));
  }
  return tables;
}

}  // namespace mesh_vpn::wire::network_tables
