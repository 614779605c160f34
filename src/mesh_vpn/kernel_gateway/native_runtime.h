// The shared native runtime directory, `OstrevaneNative` in the Windows directory, which holds the
// staged driver library: removed with everything in it when the host's service is removed.
//
//   if (auto gone = kernel_gateway::remove_native_runtime(); !gone) report(gone.error());
#pragma once

#include "common/result.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::kernel_gateway {

// Removes the directory below the system's Windows directory, never following a link in its place
// (a link there is removed itself). A missing directory is success; another failure is `Io`
// naming the entry that could not be removed; the Windows directory's errors as they are.
common::Result<void, VpnError> remove_native_runtime();

}  // namespace mesh_vpn::kernel_gateway
