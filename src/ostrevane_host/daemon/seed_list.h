// The seed relays a VPN run of this host joins: the compiled-in list. A test build (CMake
// OSTREVANE_TEST_SEAMS) also reads OSTREVANE_TEST_SEED_RELAYS, a file in the compiled-in list's
// form, so that the real executable can be pointed at a local test relay; users' builds never
// read it, and their seeds cannot be changed. A test build likewise reads
// OSTREVANE_TEST_RELAY_CONFIGURATION, a relay configuration in the compiled-in one's form, so that
// a test relay may ask the cheapest proof of work and the host still joins within its readiness
// wait on a loaded machine.
//
//   auto seeds = daemon::seed_list::load();        // Config errors as the list's check gives them
//   auto configuration = daemon::seed_list::load_configuration();
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "mesh_vpn/error.h"

namespace ostrevane_host::daemon::seed_list {

inline constexpr const char* kTestSeedVariable = "OSTREVANE_TEST_SEED_RELAYS";
inline constexpr const char* kTestConfigurationVariable = "OSTREVANE_TEST_RELAY_CONFIGURATION";
// The test list is read up to this many bytes.
inline constexpr std::size_t kTestListLimit = 64 * 1024;

// Whether this build reads the test variable at all.
bool reads_test_list();

// The compiled-in seeds; in a test build with the variable set, the file it names (a private
// regular file, no link, at most kTestListLimit bytes), with one WARN "test seed relay list in
// use" naming it.
common::Result<std::vector<std::string>, mesh_vpn::VpnError> load();

// The compiled-in relay configuration; in a test build with its variable set, the file it names
// (read as the test list is), with one WARN "test relay configuration in use" naming it. Its
// content is checked where the engine starts.
common::Result<std::string, mesh_vpn::VpnError> load_configuration();

}  // namespace ostrevane_host::daemon::seed_list
