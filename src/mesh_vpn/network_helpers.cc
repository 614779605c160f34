#include "mesh_vpn/network_helpers.h"

#include <cmath>

namespace mesh_vpn::network_helpers {

using common::ip_network::IpNetwork;

std::vector<addresses::AddressRange> address_ranges_from_networks(std::span<const IpNetwork> networks) {
  std::vector<addresses::AddressRange> out;
  for (const auto& n : networks) {
    if (n.prefix_length >= n.max_prefix()) {
      auto a = addresses::to_number(n.address);
      out.push_back({!n.is_ipv4(), a, a});
    } else {
      auto r = addresses::network_ranges(std::span(&n, 1));
      out.push_back(r.front());
    }
  }
  return out;
}

std::chrono::steady_clock::time_point scale_duration_by_inverse_sqrt(std::chrono::steady_clock::time_point base,
                                                                     std::chrono::nanoseconds interval,
                                                                     std::uint64_t count) {
  double n = static_cast<double>(count == 0 ? 1 : count);
  double seconds = static_cast<double>(interval.count()) / 1e9 / std::sqrt(n);
  auto d = std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
  return base + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

std::array<std::uint8_t, kResolverProbeQuerySize> resolver_probe_query(std::uint16_t id) {
  return {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id & 0xff),
          0x01, 0x00,  // standard query, recursion desired
          0x00, 0x01,  // one question
          0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0,
          0x00, 0x01,   // A
          0x00, 0x01};  // IN
}

}  // namespace mesh_vpn::network_helpers
