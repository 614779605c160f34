#include "ipstack/iface/routes.h"

#include "ipstack/wire/ip.h"

namespace ipstack::iface {

using base::Instant;

common::Result<std::optional<Route>, RouteTableFull> Routes::add_default_ipv4_route(const wire::Ipv4Address& gateway) {
  return add_default(wire::Cidr::v4(wire::kIpv4Unspecified, 0), gateway);
}

common::Result<std::optional<Route>, RouteTableFull> Routes::add_default_ipv6_route(const wire::Ipv6Address& gateway) {
  return add_default(wire::Cidr::v6(wire::kIpv6Unspecified, 0), gateway);
}

common::Result<std::optional<Route>, RouteTableFull> Routes::add_default(const wire::Cidr& cidr,
                                                                         const wire::IpAddress& gateway) {
  std::optional<Route> replaced;
  for (std::size_t i = 0; i < count_; ++i) {
    if (routes_[i]->cidr == cidr) {
      replaced = std::move(routes_[i]);
      for (std::size_t j = i; j + 1 < count_; ++j) routes_[j] = std::move(routes_[j + 1]);
      routes_[--count_].reset();
      break;
    }
  }
  if (count_ == kCapacity) {
    // Nothing was removed, so nothing is put back either.
    return std::unexpected(RouteTableFull{});
  }
  routes_[count_++] = Route{cidr, gateway, std::nullopt, std::nullopt};
  return replaced;
}

std::optional<wire::IpAddress> Routes::lookup(const wire::IpAddress& address, Instant now) const {
  if (!wire::is_unicast(address)) wire::stop_with("assertion failed: addr.is_unicast()");
  const Route* best = nullptr;
  for (std::size_t i = 0; i < count_; ++i) {
    const Route& r = *routes_[i];
    if (r.expires_at && *r.expires_at < now) continue;
    if (!r.cidr.contains(address)) continue;
    if (best == nullptr || r.cidr.prefix_len() >= best->cidr.prefix_len()) best = &r;
  }
  if (best == nullptr) return std::nullopt;
  return best->via_router;
}

}  // namespace ipstack::iface
