#include "mesh_vpn/kernel_gateway/native_runtime.h"

#include <fmt/format.h>

#include "common/io_error.h"
#include "common/result.h"
#include "mesh_vpn/kernel_gateway/windows/windows.h"
#include "platform/tree_removal.h"

namespace mesh_vpn::kernel_gateway {

common::Result<void, VpnError> remove_native_runtime() {
  auto windows_dir = windows::system_windows_directory();
  if (!windows_dir) return std::unexpected(windows_dir.error());
  auto removed = platform::tree_removal::remove_tree_below(*windows_dir, std::string(windows::kNativeRuntimeDirectory));
  if (!removed) {
    const auto& [path, code] = removed.error();
    return std::unexpected(
        VpnError::io(common::IoError(code, fmt::format("cannot remove {}: {}", path.string(), common::IoError(code).text()))));
  }
  return {};
}

}  // namespace mesh_vpn::kernel_gateway
