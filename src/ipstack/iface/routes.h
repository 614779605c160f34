// The interface's route table: at most two routes, in practice one default route per family
// through an own address (which, with `any_ip`, makes the stack answer for every destination).
//
//   Routes routes;
//   auto replaced = routes.add_default_ipv4_route({{0, 0, 0, 1}});   // the earlier default, if any
//   routes.lookup(Ipv4Address{{198, 51, 100, 7}}, now);               // 0.0.0.1
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>

#include "common/result.h"
#include "ipstack/base/instant.h"
#include "ipstack/wire/address.h"

namespace ipstack::iface {

struct Route {
  wire::Cidr cidr;
  wire::IpAddress via_router;
  std::optional<base::Instant> preferred_until;
  std::optional<base::Instant> expires_at;
};

// "Route table full".
struct RouteTableFull {
  std::string text() const { return "Route table full"; }
  friend bool operator==(RouteTableFull, RouteTableFull) = default;
};

class Routes {
 public:
  static constexpr std::size_t kCapacity = 2;

  // Replaces the default route of the family (returned) and appends the new one, without expiry.
  common::Result<std::optional<Route>, RouteTableFull> add_default_ipv4_route(const wire::Ipv4Address& gateway);
  common::Result<std::optional<Route>, RouteTableFull> add_default_ipv6_route(const wire::Ipv6Address& gateway);

  // The gateway of the longest matching prefix that has not expired (among equals the later
  // entry). `address` must be unicast: anything else is a caller error that stops the process.
  std::optional<wire::IpAddress> lookup(const wire::IpAddress& address, base::Instant now) const;

  std::span<const std::optional<Route>> entries() const { return std::span(routes_).first(count_); }

 private:
  common::Result<std::optional<Route>, RouteTableFull> add_default(const wire::Cidr& cidr, const wire::IpAddress& gateway);

  std::array<std::optional<Route>, kCapacity> routes_{};
  std::size_t count_ = 0;
};

}  // namespace ipstack::iface
