// The pairing host's fresh random values: secrets and identifiers of invitations and pairing
// messages, each drawn from the process's crypto random source in one draw.
//
//   auto nonce = pairing::host::draw_random();      // 32 bytes, or `State`
//   auto id = pairing::host::draw_random_16();      // 16 bytes, or `State`
#pragma once

#include <array>
#include <cstdint>

#include "common/result.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::pairing::host {

// A failure of the source would be `State` "pairing randomness unavailable" (the source ends the
// process instead), never a weaker source.
common::Result<std::array<std::uint8_t, 32>, VpnError> draw_random();
common::Result<std::array<std::uint8_t, 16>, VpnError> draw_random_16();

}  // namespace mesh_vpn::pairing::host
