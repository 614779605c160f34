#include "platform/known_folders.h"

#include <cstdlib>

namespace platform::known_folders {

std::filesystem::path program_data() {
  const char* value = std::getenv("ProgramData");
  if (value != nullptr && *value != '\0') return value;
  return "/var/lib";
}

}  // namespace platform::known_folders
