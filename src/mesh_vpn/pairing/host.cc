#include "mesh_vpn/pairing/host.h"

#include <limits>

#include "common/log.h"
#include "common/random.h"
#include "common/result.h"

namespace mesh_vpn::pairing::host {

common::Result<std::array<std::uint8_t, 32>, VpnError> draw_random() { return common::random::bytes<32>(); }

common::Result<std::array<std::uint8_t, 16>, VpnError> draw_random_16() { return common::random::bytes<16>(); }

namespace activity {

bool allow_line(Limiter& limiter, std::chrono::steady_clock::time_point now) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - limiter.window_start);
  if (elapsed < kWindow) {
    if (limiter.allowed >= kLinesPerWindow) {
      if (limiter.suppressed < std::numeric_limits<std::uint32_t>::max()) ++limiter.suppressed;
      return false;
    }
    ++limiter.allowed;
    return true;
  }
  if (limiter.suppressed != 0) {
    common::log::info("mesh_vpn::pairing::host::activity", "Home pairing activity lines were suppressed",
                      {{"suppressed", std::to_string(limiter.suppressed)},
                       {"window_seconds", std::to_string(kWindow.count())}});
  }
  limiter = Limiter{.window_start = now, .allowed = 1, .suppressed = 0};
  return true;
}

}  // namespace activity

}  // namespace mesh_vpn::pairing::host
