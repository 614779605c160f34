// Private files of the VPN runtime: atomic replacement of a small private file, the per-user
// application directory with the default configuration path, and the retirement of the legacy
// saved-password file (passwords are no longer stored). The runtime's texts of a failed private
// read, VpnError::from_private_read, are defined here too.
//
//   auto ok = secret_store::write_atomically(path, text, "VPN configuration");
//   // "configuration error: cannot write VPN configuration /x/mesh-vpn.tmp-…: Permission denied (os error 13)"
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::secret_store {

// Replaces `target` with `bytes` through platform::private_file::replace (a temporary file beside
// it, flushed, renamed over it, the directory flushed). A failure leaves the target as it was and
// removes the temporary file. The caller creates the directory.
common::Result<void, VpnError> write_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                             std::string_view label);

// Refuses a password ("Password storage is no longer supported"), then deletes the legacy
// saved-password file of the configuration; a missing file is success.
common::Result<void, VpnError> remove_saved_password(const std::filesystem::path& config_path,
                                                                  std::optional<std::string_view> password);

// Vantorlink/mesh-vpn in the user's local application data folder; not created here.
common::Result<std::filesystem::path, VpnError> user_app_directory();
// mesh-vpn.toml in the application directory, or the relative mesh-vpn.toml when there is none.
std::filesystem::path vpn_config_path();

}  // namespace mesh_vpn::secret_store
