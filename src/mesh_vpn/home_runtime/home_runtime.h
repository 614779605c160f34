// The Home host runtime: the long-lived Home services of a host that serves Home devices, built
// once per process by the registration start and attached to the controller's Home runtime slot.
//
// This build holds the part of it that the host already uses: the state directory, the host's
// identity text, the status record, the access-password verifier and the file-sharing switch. The
// device registry, device pairing, the reporting client and the run attachment join it with the
// subsystems that use them.
//
//   auto runtime = home_runtime::assemble(state_dir, config, controller.status());
//   bool sharing = (*runtime)->file_sharing->snapshot().first;
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/rt/watch.h"
#include "mesh_vpn/config/app_config.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/status.h"

namespace mesh_vpn::home_runtime {

class HomeHostRuntime {
 public:
  std::filesystem::path state_directory;  // absolute
  std::string host_identity;              // public identity text of the host's signing key
  std::shared_ptr<status::VpnRuntimeState> status;
  // The stored access-password verifier (PHC text), none when no password is set.
  std::optional<std::string> access_password;
  // The current file-sharing switch; `home-file-sharing.toml` absent means on.
  std::shared_ptr<common::rt::Watch<bool>> file_sharing;
};

// Validates the configuration, reads the identity key file, requires an absolute state directory
// (`Config` "Home host state directory must be absolute") and reads the two Home settings files
// there. Nothing is attached by this call.
[[nodiscard]] std::expected<std::shared_ptr<HomeHostRuntime>, VpnError> assemble(
    const std::filesystem::path& state_directory, const config::AppConfig& config,
    std::shared_ptr<status::VpnRuntimeState> status);

}  // namespace mesh_vpn::home_runtime
