// Whether the Home host can admit a new device now, as the Home runtime reports it
// (admission_readiness in admission_readiness.h reads it from the runtime).
#pragma once

#include <cstdint>

namespace mesh_vpn::home_runtime {

// The values are the codes the Home runtime reports: 255 ready, 3 not ready, 4 not linked.
enum class AdmissionReadiness : std::uint8_t { Ready = 255, NotReady = 3, NotLinked = 4 };

}  // namespace mesh_vpn::home_runtime
