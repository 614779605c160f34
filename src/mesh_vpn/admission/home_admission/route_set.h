// The route set of one Home session: the routes the device sends into the tunnel, the home
// networks announced beside them, the DNS arrangement and the upstream resolvers of its Home DNS,
// built from a copy of the host's Home policy.
//
//   auto routes = home_admission::build_route_set(policy, /*internet=*/false, /*strict_dns=*/true, {}, true);
//   routes->admitted.routes;   // the approved networks, 10.77.0.1/32, fd77:a7c1:5e3b::1/128
#pragma once

#include <span>
#include <variant>
#include <vector>

#include "common/result.h"
#include "mesh_vpn/config/home_records.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/home_policy.h"

namespace mesh_vpn::admission::home_admission {

// Strict Home DNS: the policy's resolver, and whether the policy's selected interface is still
// the host's current one.
struct StrictResolver {
  config::SocketAddress resolver;
  bool interface_unchanged = false;
};
using FallbackResolvers = std::vector<config::SocketAddress>;
// Home-only without strict DNS: the device keeps its current network's resolvers.
struct NoResolver {};
using HomeResolver = std::variant<StrictResolver, FallbackResolvers, NoResolver>;

struct HomeRouteSet {
  AdmittedHomePolicy admitted;  // routes, home networks, virtual DNS, generation, mode, DNS kind
  HomeResolver resolver;
};

inline constexpr std::size_t kMaxAdmittedRoutes = 64;
inline constexpr std::size_t kMaxFallbackResolvers = 64;

// In this order: the approved networks' check; `Protocol` "Home host does not allow internet
// forwarding"; the resolvers (`Protocol` "Home fallback DNS resolver set is invalid" for 0 or more
// than 64, `Config` "Home resolver address requires explicit valid scope", `Protocol` "Home
// fallback DNS resolvers contain duplicates"); the admitted-route list ("Home admitted routes ...",
// at most 64); the admitted-policy check.
common::Result<HomeRouteSet, VpnError> build_route_set(const config::HostHomePolicy& policy, bool internet,
                                                      bool strict_dns, std::span<const config::SocketAddress> fallback,
                                                      bool interface_unchanged);

}  // namespace mesh_vpn::admission::home_admission
