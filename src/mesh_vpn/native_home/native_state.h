// The native forwarding state directory: `OstrevaneNative` below the protected ProgramData
// directory, where native host forwarding keeps its state. The host's removal mode takes it off.
//
//   if (auto ok = native_home::native_state::remove_native_forwarding_directory(); !ok) report(ok.error());
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::native_home::native_state {

inline constexpr std::string_view kNativeForwardingDirectory = "OstrevaneNative";

// Removes the directory with everything in it. Links inside (and a link in its place) are removed
// themselves, never followed. A missing directory is success; another failure is `Io` naming
// the path that could not be removed; the ProgramData errors as they are.
common::Result<void, VpnError> remove_native_forwarding_directory();

}  // namespace mesh_vpn::native_home::native_state
