#include "platform/known_folders.h"

#include <cstdlib>

namespace platform::known_folders {

std::filesystem::path program_data() {
  const char* value = std::getenv("ProgramData");
  if (value != nullptr && *value != '\0') return value;
  return "/var/lib";
}

std::optional<std::filesystem::path> local_app_data() {
  for (const char* name : {"LOCALAPPDATA", "XDG_DATA_HOME"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return std::filesystem::path(value);
  }
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::filesystem::path(home) / ".local" / "share";
  return std::nullopt;
}

}  // namespace platform::known_folders
