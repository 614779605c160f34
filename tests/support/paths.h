// Where the tests find what lies outside their executable: the source tree's test data and
// schemas, and the host executable that the process tests start.
//
//   std::ifstream in(support::test_data_dir() / "quic" / "vector.hex");
//   support::ChildProcess host(support::host_executable(), {"run"}, env);
//
// The paths are compiled into one small file of the test support library alone, so that every
// other test object is the same in any clone of the tree and the compiler cache serves it.
#pragma once

#include <filesystem>
#include <string>

namespace support {

// tests/data in the source tree.
std::filesystem::path test_data_dir();
// The source tree's root (schemas/, src/).
std::filesystem::path source_dir();
// The ostrevane-host executable of this build tree, or the one OSTREVANE_TEST_HOST_EXE names (a
// benchmark that compares builds under one rig).
std::string host_executable();
// The ostrevane-winshim executable of this build tree (the Windows management stand-in).
std::string winshim_executable();

}  // namespace support
