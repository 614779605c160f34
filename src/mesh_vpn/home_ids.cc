/*
 * Draws random identifiers through the checked create() and instantiates the template for its
 * three tags.
 */
#include "mesh_vpn/home_ids.h"

#include "common/random.h"
#include "common/result.h"

namespace mesh_vpn {

template <typename Tag>
common::Result<HomeIdentifier<Tag>, VpnError> HomeIdentifier<Tag>::draw() {
  auto bytes = common::random::bytes<16>();
  return create(bytes);
}

// draw() is defined only here, so a further tag needs its own line to link.
template class HomeIdentifier<HomeAttemptTag>;
template class HomeIdentifier<HomeSessionTag>;
template class HomeIdentifier<HomePresenceTag>;
}  // namespace mesh_vpn
