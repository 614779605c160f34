// The download folder where received files land, and the sweep of the partial files that stopped
// transfers left in it.
//
//   auto folder = download_folder::resolve(std::nullopt);   // ~/Downloads (created), or none
//   download_folder::remove_unfinished(std::nullopt);       // once, on a blocking thread
//
// A partial file is named "." + 32 hexadecimal digits + ".ostrevane-part"; the writer holds an
// exclusive open-file-description lock (F_OFD_SETLK, F_WRLCK) on the whole file for as long as it
// writes, so a file the sweep can lock without waiting belongs to no running transfer. The host
// sweeps as root in a folder its user controls: every entry is reached through the folder's
// descriptor and opened without following links or blocking, and only a regular file with a single
// link is removed, by its name in that folder, while the sweep still holds the lock.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace mesh_vpn::sharing::storage::download_folder {

// The suffix of a partial file's name.
inline constexpr std::string_view kPartSuffix = ".ostrevane-part";

// True for ".", exactly 32 hexadecimal digits of either case, then ".ostrevane-part".
bool is_partial_name(std::string_view name);

// The configured folder, else the user's Downloads known folder, else the profile folder joined
// with "Downloads"; created with its missing parents. None when no folder is known or it cannot be
// created (the error is dropped).
std::optional<std::filesystem::path> resolve(const std::optional<std::filesystem::path>& configured);

// Resolves the folder and sweeps it. Every failure is silent but a failed removal's WARN line.
void remove_unfinished(const std::optional<std::filesystem::path>& configured);

// Sweeps `folder`, not entering sub-folders. `listed` runs once after the listing and before the
// first entry is opened (tests change the folder there).
void sweep(const std::filesystem::path& folder, const std::function<void()>& listed = {});

}  // namespace mesh_vpn::sharing::storage::download_folder
