#include "mesh_vpn/admission/home_admission/home_admission.h"

#include <algorithm>
#include <ranges>

namespace mesh_vpn::admission::home_admission {

namespace {

auto of_family(const std::vector<common::ip_network::IpNetwork>& routes, bool v4) {
  return routes | std::views::filter([v4](const auto& route) { return route.is_ipv4() == v4; });
}

}  // namespace

bool HomeGrant::same_admission(const HomeGrant& other) const {
  const auto& mine = route_set;
  const auto& theirs = other.route_set;
  return session_id == other.session_id && tunnel_ipv4 == other.tunnel_ipv4 && tunnel_ipv6 == other.tunnel_ipv6 &&
         mine.generation == theirs.generation && mine.mode == theirs.mode &&
         std::ranges::equal(of_family(mine.routes, true), of_family(theirs.routes, true)) &&
         std::ranges::equal(of_family(mine.routes, false), of_family(theirs.routes, false)) &&
         mine.dns_kind == theirs.dns_kind && mine.virtual_dns == theirs.virtual_dns;
}

}  // namespace mesh_vpn::admission::home_admission
