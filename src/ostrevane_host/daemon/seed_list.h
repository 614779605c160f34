// The seed relays a VPN run of this host joins: the compiled-in list. A test build (CMake
// OSTREVANE_TEST_SEAMS) also reads OSTREVANE_TEST_SEED_RELAYS, a file in the compiled-in list's
// form, so that the real executable can be pointed at a local test relay; users' builds never
// read it, and their seeds cannot be changed.
//
//   auto seeds = daemon::seed_list::load();        // Config errors as the list's check gives them
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "mesh_vpn/error.h"

namespace ostrevane_host::daemon::seed_list {

inline constexpr const char* kTestSeedVariable = "OSTREVANE_TEST_SEED_RELAYS";
// The test list is read up to this many bytes.
inline constexpr std::size_t kTestListLimit = 64 * 1024;

// Whether this build reads the test variable at all.
bool reads_test_list();

// The compiled-in seeds; in a test build with the variable set, the file it names (a private
// regular file, no link, at most kTestListLimit bytes), with one WARN "test seed relay list in
// use" naming it.
common::Result<std::vector<std::string>, mesh_vpn::VpnError> load();

}  // namespace ostrevane_host::daemon::seed_list
