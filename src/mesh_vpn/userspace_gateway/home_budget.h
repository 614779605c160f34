// The per-device share of the Home forwarding capacity, and the errors of a device whose share of
// one flow kind is used up.
//
//   auto share = HomeBudget::device_share(std::min<std::uint32_t>(units, 512));   // 512 → 128
//   if (held >= limit) return std::unexpected(HomeBudget::udp_flow_share_exhausted());
#pragma once

#include <cstdint>

#include "common/result.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::userspace_gateway::home_budget {

struct HomeBudget {
  // A quarter of the pool, at most 128 units; `State` "Home forwarding capacity calculation
  // overflow" for a pool below 4 units.
  static common::Result<std::uint32_t, VpnError> device_share(std::uint32_t pool_units);

  // `State` "Home device UDP flow share is exhausted", "... DNS query share ..." (over UDP and
  // over TCP alike), "... DNS observer share ...".
  static VpnError udp_flow_share_exhausted();
  static VpnError dns_query_share_exhausted();
  static VpnError dns_observer_share_exhausted();
};

}  // namespace mesh_vpn::userspace_gateway::home_budget
