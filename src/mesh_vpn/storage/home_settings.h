// The two Home settings files of the Home host state directory: the file-sharing switch
// (`home-file-sharing.toml`, absent means on) and the access-password verifier
// (`home-access-password.toml`, absent means no password).
//
//   auto sharing = storage::home_settings::load_file_sharing(state_dir);        // true when absent
//   auto ok = storage::home_settings::store_file_sharing(state_dir, false);     // "enabled = false\n", 0600, atomic
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::storage::home_settings {

struct StoredFileSharing {
  bool enabled = true;
};

struct StoredAccessPassword {
  std::string password_hash;  // an Argon2 verifier in PHC form; never the password
};

// The files' texts: one line each.
std::string render_file_sharing(const StoredFileSharing& record);
common::Result<std::string, std::string> render_access_password(const StoredAccessPassword& record);

common::Result<std::optional<std::string>, VpnError> load_access_password(
    const std::filesystem::path& state_dir);
common::Result<bool, VpnError> load_file_sharing(const std::filesystem::path& state_dir);
common::Result<void, VpnError> store_file_sharing(const std::filesystem::path& state_dir, bool enabled);
// Stores the verifier, or removes the file when there is none (an absent file is no error).
common::Result<void, VpnError> store_access_password(const std::filesystem::path& state_dir,
                                                                  std::optional<std::string_view> verifier);

}  // namespace mesh_vpn::storage::home_settings
