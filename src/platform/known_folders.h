// Known folders of the host: the Windows folders the system names, with their Linux homes.
//
//   std::filesystem::path data = platform::known_folders::program_data();  // "/var/lib" by default
#pragma once

#include <filesystem>

namespace platform::known_folders {

// The machine-wide data folder: the ProgramData environment variable when set and non-empty,
// otherwise "/var/lib". The value is returned as given; callers check that it is absolute.
std::filesystem::path program_data();

}  // namespace platform::known_folders
