// The home-network preflight's resolver probe: the DNS query it sends the home network's strict
// resolver to learn that the resolver answers.
//
//   auto query = preflight::network::resolver_probe_query(0x1234);   // 29 bytes, "example.com" A IN
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace mesh_vpn::home_runtime::preflight::network {

inline constexpr std::size_t kResolverProbeQuerySize = 29;
// A standard recursive query for the A record of "example.com".
std::array<std::uint8_t, kResolverProbeQuerySize> resolver_probe_query(std::uint16_t id);

}  // namespace mesh_vpn::home_runtime::preflight::network
