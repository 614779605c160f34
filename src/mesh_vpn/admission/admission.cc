#include "mesh_vpn/admission/admission.h"

#include <algorithm>

#include "common/result.h"

namespace mesh_vpn::admission {

using common::ip_network::IpNetwork;

namespace {

bool is_default(const IpNetwork& r, bool v4) {
  return r.is_ipv4() == v4 && r.prefix_length == 0 && r.address.is_unspecified();
}

bool within_window(std::uint64_t last, std::uint64_t now, std::uint64_t window) {
  std::uint64_t idle = now > last ? now - last : 0;
  return idle < window;
}

}  // namespace

common::Result<void, VpnError> check_default_route_request(std::span<const IpNetwork> routes) {
  bool ok = routes.size() == 2 && ((is_default(routes[0], true) && is_default(routes[1], false)) ||
                                   (is_default(routes[0], false) && is_default(routes[1], true)));
  if (!ok) return std::unexpected(VpnError::security("client must request IPv4 and IPv6 default routes"));
  return {};
}

common::Result<LeaseReuse, VpnError> renew_existing_lease(const LeaseView& lease, std::span<const IpNetwork> requested,
                                                         std::uint64_t now_ms) {
  const std::uint64_t window = lease.long_lived ? 60'000 : 30'000;
  std::uint64_t last = lease.last_activity_ms.load(std::memory_order_acquire);
  if (last == kNoActivity || !within_window(last, now_ms, window)) return LeaseReuse::NotReusable;
  if (!std::equal(requested.begin(), requested.end(), lease.routes.begin(), lease.routes.end())) {
    return std::unexpected(VpnError::security("identity already owns a different tunnel lease"));
  }
  for (;;) {
    std::uint64_t next = std::max(last, now_ms);
    if (lease.last_activity_ms.compare_exchange_weak(last, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return LeaseReuse::Reused;
    }
    // Changed meanwhile: an expiry wins, and so does the window running out.
    if (last == kNoActivity || !within_window(last, now_ms, window)) return LeaseReuse::NotReusable;
  }
}

}  // namespace mesh_vpn::admission
