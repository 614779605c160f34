// The VPN connection request a classic client sends to a gateway (a "VLVC" frame of kind 0): its
// IPv4 routes, its IPv6 routes and an optional password, as the host's decoder reads them.
//
//   auto frame = support::classic_connection_request({"0.0.0.0/0", "::/0"}, "secret");
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "common/ip_network.h"
#include "vpn_generated.h"

namespace support {

inline std::vector<std::uint8_t> classic_connection_request(const std::vector<std::string>& routes,
                                                            const std::optional<std::string>& password = std::nullopt) {
  namespace gen = mesh_vpn::generated;
  flatbuffers::FlatBufferBuilder b;
  std::vector<flatbuffers::Offset<gen::Ipv4Route>> v4;
  std::vector<flatbuffers::Offset<gen::Ipv6Route>> v6;
  for (const auto& text : routes) {
    auto network = common::ip_network::parse_network(text);
    if (!network) continue;
    if (network->address.is_v4()) {
      v4.push_back(gen::CreateIpv4Route(b, network->address.to_v4().to_uint(), network->prefix_length));
    } else {
      auto bytes = network->address.to_v6().to_bytes();
      v6.push_back(gen::CreateIpv6Route(b, b.CreateVector(bytes.data(), bytes.size()), network->prefix_length));
    }
  }
  auto v4_vector = b.CreateVector(v4);
  auto v6_vector = b.CreateVector(v6);
  auto secret = password ? b.CreateString(*password) : flatbuffers::Offset<flatbuffers::String>();
  gen::VpnControlMessageBuilder root(b);
  root.add_kind(0);
  if (!v4.empty()) root.add_routes(v4_vector);
  if (!v6.empty()) root.add_ipv6_routes(v6_vector);
  if (password) root.add_password(secret);
  b.Finish(root.Finish(), "VLVC");
  return std::vector<std::uint8_t>(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

}  // namespace support
