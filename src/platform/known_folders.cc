#include "platform/known_folders.h"

#include <cstdlib>

namespace platform::known_folders {

std::filesystem::path program_data() {
  const char* value = std::getenv("ProgramData");
  if (value != nullptr && *value != '\0') return value;
  return "/var/lib";
}

std::optional<std::filesystem::path> local_app_data() {
  const char* local = std::getenv("LOCALAPPDATA");
  if (local != nullptr && *local != '\0') return std::filesystem::path(local);
  // A relative XDG_DATA_HOME is invalid and ignored, as the XDG base-directory rules say.
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home != nullptr && std::filesystem::path(data_home).is_absolute()) return std::filesystem::path(data_home);
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::filesystem::path(home) / ".local" / "share";
  return std::nullopt;
}

}  // namespace platform::known_folders
