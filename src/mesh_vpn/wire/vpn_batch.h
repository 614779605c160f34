// VPN packet batches ("VLVP"): 1 to 32 whole IP packets in one frame between a paired device
// and the host.
//
//   auto frame = wire::vpn_batch::encode(packets);      // one owned buffer
//   auto views = wire::vpn_batch::decode(frame);        // spans into `frame`; keep it alive
//
// Frames are read in place, at any address.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::wire::vpn_batch {

inline constexpr std::size_t kMaxFrame = 65536;
inline constexpr std::size_t kMaxPackets = 32;

// The packets in frame order, as views into `frame` (no copies).
common::Result<std::vector<std::span<const std::uint8_t>>, VpnError> decode(std::span<const std::uint8_t> frame);
// The same into `packets`, its room kept, for a reader that takes batch after batch: what it held
// before is gone, and it is left empty when the frame is refused.
common::Result<void, VpnError> decode_into(std::span<const std::uint8_t> frame,
                                           std::vector<std::span<const std::uint8_t>>& packets);
common::Result<std::vector<std::uint8_t>, VpnError> encode(std::span<const std::vector<std::uint8_t>> packets);

}  // namespace mesh_vpn::wire::vpn_batch
