// The pairing host's fresh random values: secrets and identifiers of invitations and pairing
// messages, each drawn from the process's crypto random source in one draw; and the limit on the
// host's pairing activity lines.
//
//   auto nonce = pairing::host::draw_random();      // 32 bytes, or `State`
//   auto id = pairing::host::draw_random_16();      // 16 bytes, or `State`
//   if (activity::allow_line(limiter, clock.now())) log::info(...);
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "common/result.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::pairing::host {

// A failure of the source would be `State` "pairing randomness unavailable" (the source ends the
// process instead), never a weaker source.
common::Result<std::array<std::uint8_t, 32>, VpnError> draw_random();
common::Result<std::array<std::uint8_t, 16>, VpnError> draw_random_16();

namespace activity {

inline constexpr std::chrono::seconds kWindow{60};
inline constexpr std::uint32_t kLinesPerWindow = 32;

// One pairing activity log's window; the caller owns it.
struct Limiter {
  std::chrono::steady_clock::time_point window_start{};
  std::uint32_t allowed = 0;
  std::uint32_t suppressed = 0;  // saturating
};

// True when the next line may be logged: 32 a window of 60 s. The first line after a window
// that suppressed some opens the next window and first logs INFO "Home pairing activity lines
// were suppressed" (`suppressed`, `window_seconds`).
bool allow_line(Limiter& limiter, std::chrono::steady_clock::time_point now);

}  // namespace activity

}  // namespace mesh_vpn::pairing::host
