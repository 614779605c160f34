/*
 * Pairs each accepted request for a finer system timer with one release, through a movable holder
 * whose non-null pointer means that a period is open.
 */
#include "mesh_vpn/mesh/timing.h"

#include <cerrno>
#include <string>
#include <utility>

#include "common/io_error.h"
#include "common/log.h"

namespace mesh_vpn::mesh::timing {
namespace {

// Begin and end share this value, since Windows wants timeEndPeriod to get the same period as the
// timeBeginPeriod it matches.
constexpr std::uint32_t kPeriodMillis = 1;

class SystemResolution final : public TimerResolution {
 public:
  std::uint32_t begin_period(std::uint32_t) override { return 0; }
  std::uint32_t end_period(std::uint32_t) override { return 0; }
};

}  // namespace

std::shared_ptr<TimerResolution> system_resolution() {
  static const auto resolution = std::make_shared<SystemResolution>();
  return resolution;
}

void release_timer_resolution(TimerResolution& resolution) {
  if (const auto result = resolution.end_period(kPeriodMillis); result != 0) {
    common::log::error("mesh_vpn::mesh::timing", "Windows network timer resolution release failed", {{"result", result}});
  }
}

common::Result<HeldResolution, VpnError> HeldResolution::request(std::shared_ptr<TimerResolution> resolution) {
  // A refusal returns before a holder exists, so no end_period follows a begin_period that failed.
  if (const auto result = resolution->begin_period(kPeriodMillis); result != 0) {
    return std::unexpected(VpnError::io(
        common::IoError(EIO, "Windows network timer resolution request failed with code " + std::to_string(result))));
  }
  return HeldResolution(std::move(resolution));
}

HeldResolution& HeldResolution::operator=(HeldResolution&& other) noexcept {
  if (this != &other) {
    // Ends the period held so far before taking over the other; the self check keeps a self-move
    // from releasing its own.
    reset();
    resolution_ = std::move(other.resolution_);
  }
  return *this;
}

void HeldResolution::reset() {
  // The pointer is emptied first, so a second reset() or the destructor finds null and releases
  // nothing.
  if (auto resolution = std::exchange(resolution_, nullptr)) release_timer_resolution(*resolution);
}

}  // namespace mesh_vpn::mesh::timing
