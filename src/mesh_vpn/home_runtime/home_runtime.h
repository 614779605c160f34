// The Home host runtime: the long-lived Home services of a host that serves Home devices, built
// once per process by the registration start and attached to the controller's Home runtime slot.
//
// This build holds the part of it that the host already uses: the state directory, the host's
// signing key and identity text, the status record, the access-password verifier and the
// file-sharing switch. The
// device registry, device pairing, the reporting client and the run attachment join it with the
// subsystems that use them.
//
//   auto runtime = home_runtime::assemble(state_dir, checked, signing_key, controller.status());
//   bool sharing = (*runtime)->file_sharing->snapshot().first;
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/rt/watch.h"
#include "mesh_vpn/config/validated.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/identity.h"
#include "mesh_vpn/status.h"

namespace mesh_vpn::home_runtime {

class HomeHostRuntime {
 public:
  std::filesystem::path state_directory;  // absolute
  identity::SigningKey signing_key;       // the host's signing key, as the host start loaded it
  std::string host_identity;              // public identity text of the host's signing key
  std::shared_ptr<status::VpnRuntimeState> status;
  // The stored access-password verifier (PHC text), none when no password is set.
  std::optional<std::string> access_password;
  // The current file-sharing switch; `home-file-sharing.toml` absent means on.
  std::shared_ptr<common::rt::Watch<bool>> file_sharing;
};

// Builds the runtime from the checked configuration and the loaded signing key: requires an
// absolute state directory (`Config` "Home host state directory must be absolute") and reads the
// two Home settings files there. Nothing is attached by this call.
[[nodiscard]] std::expected<std::shared_ptr<HomeHostRuntime>, VpnError> assemble(
    const std::filesystem::path& state_directory, const config::ValidatedConfig& config,
    identity::SigningKey signing_key, std::shared_ptr<status::VpnRuntimeState> status);

}  // namespace mesh_vpn::home_runtime
