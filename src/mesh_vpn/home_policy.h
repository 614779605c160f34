// The Home route policy checks that an admitted policy must pass before it is sent, received or
// installed, and the reserved address spaces that Home routes and packets stay out of.
//
//   AdmittedHomePolicy p{.routes = {...}, .mode = config::HomeConnectionMode::HomeInternet, ...};
//   if (auto ok = home_policy::validate_admitted_routes(p); !ok) return std::unexpected(ok.error());
//   home_policy::is_reserved_address(make_address("10.77.0.9"));   // true: the Home tunnel space
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/ip_network.h"
#include "common/result.h"
#include "mesh_vpn/config/home_records.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn {

enum class HomeDnsPolicy : std::uint8_t { StrictHome, CurrentNetwork, HostFallback };

// What a device knows of its own network when it checks a Home policy: its current networks,
// the DNS servers of that network, and the transport endpoints its relay sessions use (two lists,
// walked the same way), which Home routes must never capture.
struct HomeClientContext {
  std::vector<common::ip_network::IpNetwork> current_networks{};
  std::vector<common::ip_network::IpAddress> dns_servers{};
  std::vector<common::ip_network::IpAddress> transport_endpoints{};
  std::vector<common::ip_network::IpAddress> peer_endpoints{};
};

// The Home policy that the host admits a device with.
struct AdmittedHomePolicy {
  std::vector<common::ip_network::IpNetwork> routes{};
  std::vector<common::ip_network::IpNetwork> home_networks{};
  std::vector<common::ip_network::IpAddress> virtual_dns{};
  std::uint64_t generation = 0;
  config::HomeConnectionMode mode = config::HomeConnectionMode::HomeOnly;
  HomeDnsPolicy dns_kind = HomeDnsPolicy::StrictHome;
};

namespace home_policy {

// `Config` "Home policy generation is exhausted".
VpnError generation_exhausted();
// 0 → 1, g → g + 1, the largest value → generation_exhausted().
common::Result<std::uint64_t, VpnError> next_generation(std::uint64_t generation);
// The policy with the new approved networks and the next generation, returned only when the
// whole policy passes config::validate_approved_networks.
common::Result<config::HostHomePolicy, VpnError> next_generation(const config::HostHomePolicy& policy,
                                                                 std::vector<common::ip_network::IpNetwork> networks);
// The same generation, or `Config` "Home policy generation must be nonzero" for 0.
common::Result<std::uint64_t, VpnError> require_generation(std::uint64_t generation);

// 10.77.0.1 and fd77:a7c1:5e3b::1, in this order.
std::span<const common::ip_network::IpAddress> virtual_dns_endpoints();
// 10.77.0.0/24 and fd77:a7c1:5e3b::/64.
std::span<const common::ip_network::IpNetwork> vpn_address_space();
// 0.0.0.0/8, 127.0.0.0/8, 169.254.0.0/16, 224.0.0.0/4, 240.0.0.0/4, ::/128, ::1/128, fe80::/10, ff00::/8.
std::span<const common::ip_network::IpNetwork> reserved_address_space();

// `Protocol` "{name} exceed the route limit", "... contain a noncanonical route", "... contain a
// default route", "... contain duplicate routes", "... contain overlapping routes".
common::Result<void, VpnError> validate_route_list(std::string_view name,
                                                  std::span<const common::ip_network::IpNetwork> prefixes,
                                                  std::size_t limit, bool allow_default);
// The scope of a Home mode ("Home internet" or "Home-only"): bounded, outside the reserved and
// VPN spaces, at most one /8 of IPv4 and one /32 of IPv6.
common::Result<void, VpnError> validate_scope(std::string_view mode_name,
                                             std::span<const common::ip_network::IpNetwork> prefixes);
// With `StrictHome` the admitted routes less the two virtual DNS host routes, else unchanged.
std::vector<common::ip_network::IpNetwork> home_only_scope(const AdmittedHomePolicy& policy);
common::Result<void, VpnError> validate_admitted_routes(const AdmittedHomePolicy& policy);
// True when an address of the lists, walked in order, is one of the policy's virtual endpoints
// (same family and bytes: 10.77.0.1 is not ::ffff:10.77.0.1).
bool any_virtual_endpoint(const AdmittedHomePolicy& policy, std::span<const common::ip_network::IpAddress> first,
                          std::span<const common::ip_network::IpAddress> second = {},
                          std::span<const common::ip_network::IpAddress> third = {});
// In the reserved address space or in the VPN address space.
bool is_reserved_address(const common::ip_network::IpAddress& address);

// One approved network, all `Config`, in this order: "Home approved network is not a canonical
// bounded route" (host bits set, or a default route), "... overlaps reserved address space",
// "... overlaps the VPN address space", "... is wider than a home network" (more than 2^24 IPv4
// or 2^96 IPv6 addresses).
common::Result<void, VpnError> validate_approved_network(const common::ip_network::IpNetwork& network);

// The strict resolver of a host policy: a nonzero port, an address neither unspecified nor
// multicast, loopback only with the owner's consent; else `Config` "Home resolver address
// requires explicit valid scope".
common::Result<void, VpnError> validate_strict_resolver(const config::SocketAddress& resolver, bool loopback_accepted);
// Each approved network (validate_approved_network), then, all `Config`: "Home approved network
// overlaps the client's current network", "... contains a protected transport endpoint". The
// client's current networks are checked first (validate_current_networks).
common::Result<void, VpnError> check_against_client(const config::HostHomePolicy& policy, const HomeClientContext& client);
// At most 64, each canonical and not a default route, all `Protocol`: "current networks exceed
// the route limit", "current networks contain a noncanonical or default route".
common::Result<void, VpnError> validate_current_networks(std::span<const common::ip_network::IpNetwork> networks);
// Before a device installs an admitted policy's routes: its current networks are valid and
// outside the tunnel space, no virtual DNS endpoint is one of its transport endpoints; then, for
// Home-only, no route of the Home-only scope meets a current network (VpnError::home_route_overlap)
// or captures a transport endpoint, and with current-network DNS no DNS server lies inside it.
common::Result<void, VpnError> check_client_overlap(const AdmittedHomePolicy& policy, const HomeClientContext& client);

}  // namespace home_policy
}  // namespace mesh_vpn
