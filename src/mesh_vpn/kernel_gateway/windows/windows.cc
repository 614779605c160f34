#include "mesh_vpn/kernel_gateway/windows/windows.h"

#include "common/result.h"
#include "platform/known_folders.h"

namespace mesh_vpn::kernel_gateway::windows {

common::Result<std::filesystem::path, VpnError> protected_program_data_dir() {
  auto dir = platform::known_folders::program_data();
  if (!dir.is_absolute()) return std::unexpected(VpnError::route("Home route recovery journal ownership or contents are invalid"));
  return dir;
}

}  // namespace mesh_vpn::kernel_gateway::windows
