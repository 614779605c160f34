#include "support/paths.h"

namespace support {

std::filesystem::path test_data_dir() { return OSTREVANE_SOURCE_DIR "/tests/data"; }
std::filesystem::path source_dir() { return OSTREVANE_SOURCE_DIR; }
std::string host_executable() { return OSTREVANE_HOST_EXE; }
std::string winshim_executable() { return OSTREVANE_WINSHIM_EXE; }

}  // namespace support
