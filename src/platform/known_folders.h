// Known folders of the host: the Windows folders the system names, with their Linux homes.
//
//   std::filesystem::path data = platform::known_folders::program_data();  // "/var/lib" by default
#pragma once

#include <filesystem>
#include <optional>

namespace platform::known_folders {

// The machine-wide data folder: the ProgramData environment variable when set and non-empty,
// otherwise "/var/lib". The value is returned as given; callers check that it is absolute.
std::filesystem::path program_data();

// The current user's local application data folder: LOCALAPPDATA when set and non-empty, else the
// XDG data home ($XDG_DATA_HOME when absolute, else $HOME/.local/share); nullopt when none of
// them is known.
std::optional<std::filesystem::path> local_app_data();

// The current user's profile folder: HOME when it is an absolute path, else nullopt.
std::optional<std::filesystem::path> user_profile();

// The current user's Downloads folder as the desktop names it: XDG_DOWNLOAD_DIR in the user's
// user-dirs.dirs ($XDG_CONFIG_HOME when absolute, else $HOME/.config), the last valid line
// winning. A value is "$HOME" or "$HOME/..." (under the profile folder) or an absolute path, in
// double quotes with backslash escapes; anything else is ignored. nullopt when the file is
// missing, unreadable or sets no valid value: the caller falls back to the profile folder.
std::optional<std::filesystem::path> downloads();

}  // namespace platform::known_folders
