#include "mesh_vpn/admission/home_admission/route_set.h"

#include <algorithm>

namespace mesh_vpn::admission::home_admission {

namespace {

bool usable_resolver(const config::SocketAddress& resolver) {
  if (resolver.port == 0) return false;
  const auto& a = resolver.address;
  if (a.is_unspecified() || a.is_multicast()) return false;
  return true;
}

common::Result<void, VpnError> check_fallback(std::span<const config::SocketAddress> fallback) {
  if (fallback.empty() || fallback.size() > kMaxFallbackResolvers)
    return std::unexpected(VpnError::protocol("Home fallback DNS resolver set is invalid"));
  for (std::size_t i = 0; i < fallback.size(); ++i) {
    if (!usable_resolver(fallback[i]))
      return std::unexpected(VpnError::config("Home resolver address requires explicit valid scope"));
    if (std::find(fallback.begin(), fallback.begin() + static_cast<std::ptrdiff_t>(i), fallback[i]) !=
        fallback.begin() + static_cast<std::ptrdiff_t>(i))
      return std::unexpected(VpnError::protocol("Home fallback DNS resolvers contain duplicates"));
  }
  return {};
}

}  // namespace

common::Result<HomeRouteSet, VpnError> build_route_set(const config::HostHomePolicy& policy, bool internet,
                                                      bool strict_dns, std::span<const config::SocketAddress> fallback,
                                                      bool interface_unchanged) {
  if (auto ok = config::validate_approved_networks(policy); !ok) return std::unexpected(std::move(ok.error()));
  if (internet && !policy.allow_home_internet)
    return std::unexpected(VpnError::protocol("Home host does not allow internet forwarding"));

  HomeRouteSet set{};
  AdmittedHomePolicy& admitted = set.admitted;
  const auto virtual_dns = home_policy::virtual_dns_endpoints();
  if (strict_dns) {
    set.resolver = StrictResolver{policy.strict_resolver, interface_unchanged};
    admitted.dns_kind = HomeDnsPolicy::StrictHome;
    admitted.virtual_dns.assign(virtual_dns.begin(), virtual_dns.end());
  } else if (internet) {
    if (auto ok = check_fallback(fallback); !ok) return std::unexpected(std::move(ok.error()));
    set.resolver = FallbackResolvers(fallback.begin(), fallback.end());
    admitted.dns_kind = HomeDnsPolicy::HostFallback;
    admitted.virtual_dns.assign(virtual_dns.begin(), virtual_dns.end());
  } else {
    set.resolver = NoResolver{};
    admitted.dns_kind = HomeDnsPolicy::CurrentNetwork;
  }

  namespace ip = boost::asio::ip;
  if (internet) {
    admitted.routes = {{ip::address(ip::address_v4::any()), 0}, {ip::address(ip::address_v6::any()), 0}};
    admitted.home_networks = policy.approved_networks;
  } else {
    admitted.routes = policy.approved_networks;
    if (!admitted.virtual_dns.empty()) {
      admitted.routes.push_back({virtual_dns[0], 32});
      admitted.routes.push_back({virtual_dns[1], 128});
    }
  }
  if (auto ok = home_policy::validate_route_list("Home admitted routes", admitted.routes, kMaxAdmittedRoutes, true); !ok)
    return std::unexpected(std::move(ok.error()));
  admitted.generation = policy.generation;
  admitted.mode = internet ? config::HomeConnectionMode::HomeInternet : config::HomeConnectionMode::HomeOnly;
  if (auto ok = home_policy::validate_admitted_routes(admitted); !ok) return std::unexpected(std::move(ok.error()));
  return set;
}

}  // namespace mesh_vpn::admission::home_admission
