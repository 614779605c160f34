// Network and timing helpers: address ranges of networks, the control-law instant that scales an
// interval by 1/sqrt(count), and the DNS probe query of the home-network preflight.
//
//   auto ranges = network_helpers::address_ranges_from_networks(routes);
//   auto next_drop = network_helpers::scale_duration_by_inverse_sqrt(now, interval, drops);
//   auto query = network_helpers::resolver_probe_query(0x1234);   // 29 bytes, "example.com" A IN
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "common/ip_network.h"
#include "mesh_vpn/addresses.h"

namespace mesh_vpn::network_helpers {

// One range per network, in order; a /32 or /128 gives the address itself.
std::vector<addresses::AddressRange> address_ranges_from_networks(
    std::span<const common::ip_network::IpNetwork> networks);

// base + interval / sqrt(max(count, 1)), to the nearest nanosecond.
std::chrono::steady_clock::time_point scale_duration_by_inverse_sqrt(std::chrono::steady_clock::time_point base,
                                                                     std::chrono::nanoseconds interval,
                                                                     std::uint64_t count);

inline constexpr std::size_t kResolverProbeQuerySize = 29;
// A standard recursive query for the A record of "example.com".
std::array<std::uint8_t, kResolverProbeQuerySize> resolver_probe_query(std::uint16_t id);

}  // namespace mesh_vpn::network_helpers
