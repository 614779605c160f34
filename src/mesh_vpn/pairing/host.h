// The pairing host's fresh random values: secrets and identifiers of invitations and pairing
// messages, each drawn from the process's crypto random source in one draw.
//
//   auto nonce = pairing::host::draw_random();      // 32 bytes, or `State`
//   auto id = pairing::host::draw_random_16();      // 16 bytes, or `State`
//   auto answer = pairing::host::handle_message(state, sender, frame);   // none: nothing to send
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::pairing::host {

// A failure of the source would be `State` "pairing randomness unavailable" (the source ends the
// process instead), never a weaker source.
common::Result<std::array<std::uint8_t, 32>, VpnError> draw_random();
common::Result<std::array<std::uint8_t, 16>, VpnError> draw_random_16();

// One pairing frame of a device over its secure session: the answer to send, or none. This host
// does not yet pair devices over a secure session, so every frame is left unanswered.
common::Result<std::optional<std::vector<std::uint8_t>>, VpnError> handle_message(
    const std::shared_ptr<const void>& pairing_state, const std::string& sender, const std::vector<std::uint8_t>& payload);

}  // namespace mesh_vpn::pairing::host
