// The per-device share of the Home forwarding capacity.
//
//   auto share = HomeBudget::device_share(std::min<std::uint32_t>(units, 512));   // 512 → 128
#pragma once

#include <cstdint>
#include <expected>

#include "mesh_vpn/error.h"

namespace mesh_vpn::userspace_gateway::home_budget {

struct HomeBudget {
  // A quarter of the pool, at most 128 units; `State` "Home forwarding capacity calculation
  // overflow" for a pool below 4 units.
  static std::expected<std::uint32_t, VpnError> device_share(std::uint32_t pool_units);
};

}  // namespace mesh_vpn::userspace_gateway::home_budget
