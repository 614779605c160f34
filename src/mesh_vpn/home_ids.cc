#include "mesh_vpn/home_ids.h"

#include <limits>

#include "common/random.h"

namespace mesh_vpn {

template <typename Tag>
std::expected<HomeIdentifier<Tag>, VpnError> HomeIdentifier<Tag>::draw() {
  auto bytes = common::random::bytes<16>();
  return create(bytes);
}

template class HomeIdentifier<HomeAttemptTag>;
template class HomeIdentifier<HomeSessionTag>;
template class HomeIdentifier<HomePresenceTag>;

namespace home_policy {

VpnError generation_exhausted() { return VpnError::config("Home policy generation is exhausted"); }

std::expected<std::uint64_t, VpnError> next_generation(std::uint64_t generation) {
  if (generation == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(generation_exhausted());
  return generation + 1;
}

std::expected<std::uint64_t, VpnError> require_generation(std::uint64_t generation) {
  if (generation == 0) return std::unexpected(VpnError::config("Home policy generation must be nonzero"));
  return generation;
}

}  // namespace home_policy
}  // namespace mesh_vpn
