// The Windows side of kernel forwarding, as far as this host uses it: where the protected
// machine-wide state lives.
//
//   auto program_data = kernel_gateway::windows::protected_program_data_dir();
//   if (program_data) open(*program_data / "Ostrevane" / "host");
#pragma once

#include <filesystem>

#include "common/result.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::kernel_gateway::windows {

// The ProgramData folder; `Route` "Home route recovery journal ownership or contents are
// invalid" when it is not absolute.
common::Result<std::filesystem::path, VpnError> protected_program_data_dir();

}  // namespace mesh_vpn::kernel_gateway::windows
