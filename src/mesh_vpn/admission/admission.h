// Two rules of classic admission: the routes a client may request, and when a client that still
// holds a lease may reuse it.
//
//   if (auto ok = admission::check_default_route_request(routes); !ok) return refuse(ok.error());
//   auto reuse = admission::renew_existing_lease({lease.activity, lease.long_lived, lease.routes}, routes, now_ms);
//   if (reuse && *reuse == admission::LeaseReuse::Reused) return lease.details;
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>

#include "common/ip_network.h"
#include "common/result.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::admission {

// The last-activity value of an expired lease.
inline constexpr std::uint64_t kNoActivity = std::numeric_limits<std::uint64_t>::max();

// What lease reuse reads of a client lease. The activity time (milliseconds on the lease's
// clock) is shared with the packet path and the expiry sweep, which may set kNoActivity at any
// moment.
struct LeaseView {
  std::atomic<std::uint64_t>& last_activity_ms;
  bool long_lived;  // the lease carries its shared record
  std::span<const common::ip_network::IpNetwork> routes;
};

enum class LeaseReuse : std::uint8_t { Reused, NotReusable };

// `Security` "client must request IPv4 and IPv6 default routes" unless exactly 0.0.0.0/0 and
// ::/0, in either order.
common::Result<void, VpnError> check_default_route_request(std::span<const common::ip_network::IpNetwork> routes);

// Reused (and refreshed) while the lease is live and idle less than its window (30 s, or 60 s
// for the long-lived kind); `Security` "identity already owns a different tunnel lease" when a
// live lease holds other routes. The activity time only ever moves forwards, by compare-and-swap.
common::Result<LeaseReuse, VpnError> renew_existing_lease(const LeaseView& lease,
                                                         std::span<const common::ip_network::IpNetwork> requested,
                                                         std::uint64_t now_ms);

}  // namespace mesh_vpn::admission
