// The system timer resolution that a mesh engine holds for its life: 1 ms while it runs. On
// Windows this is timeBeginPeriod(1) and timeEndPeriod(1); Linux timers need no such request, so
// the system seam answers 0 (success) to both. Tests put a double in that answers a code.
//
//   auto held = timing::HeldResolution::request(timing::system_resolution());  // Io error on a refusal
//   ...                                                                        // the engine runs
//   held.reset();            // released once; a refusal logs ERROR and is not reported further
#pragma once

#include <cstdint>
#include <memory>

#include "common/result.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::mesh::timing {

class TimerResolution {
 public:
  virtual ~TimerResolution() = default;
  // The system's result code of beginning or ending a period of `milliseconds`; 0 is success.
  virtual std::uint32_t begin_period(std::uint32_t milliseconds) = 0;
  virtual std::uint32_t end_period(std::uint32_t milliseconds) = 0;
};

// The seam of this platform: always 0.
std::shared_ptr<TimerResolution> system_resolution();

// Ends the 1 ms period; a nonzero result is logged as ERROR "Windows network timer resolution
// release failed" with field `result` (target mesh_vpn::mesh::timing) and not reported further.
void release_timer_resolution(TimerResolution& resolution);

// A requested 1 ms resolution, released exactly once: when the holder goes or by reset().
class HeldResolution {
 public:
  // `Io` "Windows network timer resolution request failed with code N" when the request is
  // refused; nothing is held then.
  static common::Result<HeldResolution, VpnError> request(std::shared_ptr<TimerResolution> resolution);
  HeldResolution(HeldResolution&& other) noexcept = default;
  HeldResolution& operator=(HeldResolution&& other) noexcept;
  HeldResolution(const HeldResolution&) = delete;
  HeldResolution& operator=(const HeldResolution&) = delete;
  ~HeldResolution() { reset(); }
  void reset();
  bool held() const { return resolution_ != nullptr; }

 private:
  explicit HeldResolution(std::shared_ptr<TimerResolution> resolution) : resolution_(std::move(resolution)) {}
  std::shared_ptr<TimerResolution> resolution_;
};

}  // namespace mesh_vpn::mesh::timing
