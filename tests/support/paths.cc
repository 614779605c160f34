#include "support/paths.h"

#include <cstdlib>

namespace support {

std::filesystem::path test_data_dir() { return OSTREVANE_SOURCE_DIR "/tests/data"; }
std::filesystem::path source_dir() { return OSTREVANE_SOURCE_DIR; }
std::string host_executable() {
  // A benchmark compares builds by running another build's host under the same rig.
  if (const char* other = std::getenv("OSTREVANE_TEST_HOST_EXE"); other != nullptr && *other != '\0') return other;
  return OSTREVANE_HOST_EXE;
}
std::string winshim_executable() { return OSTREVANE_WINSHIM_EXE; }

}  // namespace support
