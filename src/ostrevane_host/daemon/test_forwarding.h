// The host forwarding that the `run` mode starts with: always the userspace road, except that a
// test build (CMake OSTREVANE_TEST_SEAMS) reads OSTREVANE_TEST_HOST_FORWARDING, which "kernel"
// sets to the kernel road (logged at WARN), so that the executable's own tests can take the road
// the service takes.
//
//   request.host_forwarding = daemon::run_mode_host_forwarding();
#pragma once

#include "mesh_vpn/config/app_config.h"

namespace ostrevane_host::daemon {

inline constexpr const char* kTestHostForwardingVariable = "OSTREVANE_TEST_HOST_FORWARDING";

mesh_vpn::config::HostForwarding run_mode_host_forwarding();

}  // namespace ostrevane_host::daemon
