// The lane of a Home admission request as the pre-check reads it (precheck_request in
// admission_state.h), which the host loop's dispatch submits the request to.
#pragma once

#include <cstdint>

namespace mesh_vpn::admission {

enum class AdmissionPrecheck : std::uint8_t { Undecided, CurrentSession, DeviceRefused };

}  // namespace mesh_vpn::admission
