#include "mesh_vpn/pairing/host.h"

#include "common/random.h"
#include "common/result.h"

namespace mesh_vpn::pairing::host {

common::Result<std::array<std::uint8_t, 32>, VpnError> draw_random() { return common::random::bytes<32>(); }

common::Result<std::array<std::uint8_t, 16>, VpnError> draw_random_16() { return common::random::bytes<16>(); }

common::Result<std::optional<std::vector<std::uint8_t>>, VpnError> handle_message(const std::shared_ptr<const void>&,
                                                                                 const std::string&,
                                                                                 const std::vector<std::uint8_t>&) {
  return std::optional<std::vector<std::uint8_t>>{};
}

}  // namespace mesh_vpn::pairing::host
