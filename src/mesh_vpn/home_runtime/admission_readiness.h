// Whether the Home host can admit a new device now: it is ready when a VPN run has attached its
// state to the Home runtime, and linked when that state names a linked host identifier that the
// product website has not reported as unknown.
//
//   switch (home_runtime::admission_readiness(*runtime)) { case AdmissionReadiness::NotLinked: ... }
#pragma once

#include "mesh_vpn/home_runtime/readiness.h"

namespace mesh_vpn::home_runtime {

class HomeHostRuntime;

// Reads the run state, then the status record's unrecognised host identifier while it still
// holds the run state (that order); waits for nothing else.
AdmissionReadiness admission_readiness(const HomeHostRuntime& runtime);

}  // namespace mesh_vpn::home_runtime
