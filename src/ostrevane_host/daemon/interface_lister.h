// The network interface lister of the running host: the system's. A test build (CMake
// OSTREVANE_TEST_SEAMS) also reads OSTREVANE_TEST_SYS_CLASS_NET, a directory that stands in for
// /sys/class/net, so that the real executable in a test's network namespace can be given a link
// that counts as physical; users' builds never read it.
//
//   auto lister = daemon::interface_lister();  // one WARN "test interface directory in use" when set
#pragma once

#include <memory>

#include "platform/network_interfaces.h"

namespace ostrevane_host::daemon {

inline constexpr const char* kTestSysClassNetVariable = "OSTREVANE_TEST_SYS_CLASS_NET";

std::shared_ptr<platform::network_interfaces::InterfaceLister> interface_lister();

}  // namespace ostrevane_host::daemon
