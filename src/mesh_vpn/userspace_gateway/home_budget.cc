#include "mesh_vpn/userspace_gateway/home_budget.h"

#include <algorithm>

#include "common/result.h"

namespace mesh_vpn::userspace_gateway::home_budget {

common::Result<std::uint32_t, VpnError> HomeBudget::device_share(std::uint32_t pool_units) {
  if (pool_units < 4) return std::unexpected(VpnError::state("Home forwarding capacity calculation overflow"));
  return std::min<std::uint32_t>(pool_units / 4, 128);
}

VpnError HomeBudget::udp_flow_share_exhausted() { return VpnError::state("Home device UDP flow share is exhausted"); }
VpnError HomeBudget::dns_query_share_exhausted() { return VpnError::state("Home device DNS query share is exhausted"); }
VpnError HomeBudget::dns_observer_share_exhausted() {
  return VpnError::state("Home device DNS observer share is exhausted");
}

}  // namespace mesh_vpn::userspace_gateway::home_budget
