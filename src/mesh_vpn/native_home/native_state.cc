/*
 * Deletes the native forwarding state tree below the protected ProgramData directory and turns a
 * removal failure into the VPN error type.
 */
#include "mesh_vpn/native_home/native_state.h"

#include <fmt/format.h>

#include "common/result.h"
#include "mesh_vpn/kernel_gateway/windows/windows.h"
#include "platform/tree_removal.h"

namespace mesh_vpn::native_home::native_state {

common::Result<void, VpnError> remove_native_forwarding_directory() {
  auto program_data = kernel_gateway::windows::protected_program_data_dir();
  if (!program_data) return std::unexpected(program_data.error());
  auto removed = platform::tree_removal::remove_tree(*program_data / kNativeForwardingDirectory);
  if (!removed) {
    // The path is that of the entry that failed, which can lie deep in the tree, so the message
    // names it and not the root.
    const auto& [path, code] = removed.error();
    return std::unexpected(
        VpnError::io(common::IoError(code, fmt::format("cannot remove {}: {}", path.string(), common::IoError(code).text()))));
  }
  return {};
}

}  // namespace mesh_vpn::native_home::native_state
