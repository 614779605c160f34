// Whether the Home host can admit a new device now: it is ready when a VPN run has attached its
// state to the Home runtime, and linked when that state names a linked host identifier that the
// product website has not reported as unknown.
//
//   switch (home_runtime::admission_readiness(*runtime)) { case AdmissionReadiness::NotLinked: ... }
#pragma once

#include <cstdint>

namespace mesh_vpn::home_runtime {

class HomeHostRuntime;

// The values are the codes the Home runtime reports: 255 ready, 3 not ready, 4 not linked.
enum class AdmissionReadiness : std::uint8_t { Ready = 255, NotReady = 3, NotLinked = 4 };

// Reads the run state, then the status record's unrecognised host identifier while it still
// holds the run state (that order); waits for nothing else.
AdmissionReadiness admission_readiness(const HomeHostRuntime& runtime);

}  // namespace mesh_vpn::home_runtime
