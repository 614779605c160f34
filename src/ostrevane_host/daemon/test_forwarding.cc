/*
 * Picks the host forwarding for a run: userspace, unless a test build's variable asks for the
 * kernel.
 */
#include "ostrevane_host/daemon/test_forwarding.h"

#include <cstdlib>
#include <string_view>

#include "common/log.h"

namespace ostrevane_host::daemon {

mesh_vpn::config::HostForwarding run_mode_host_forwarding() {
#ifdef OSTREVANE_TEST_SEAMS
  // The match is exact: "Kernel" or an empty value falls through to userspace without a warning.
  if (const char* kind = std::getenv(kTestHostForwardingVariable); kind != nullptr && std::string_view(kind) == "kernel") {
    common::log::warn("ostrevane_host::daemon", "test host forwarding in use", {{"host_forwarding", "kernel"}});
    return mesh_vpn::config::HostForwarding::Kernel;
  }
#endif
  return mesh_vpn::config::HostForwarding::Userspace;
}

}  // namespace ostrevane_host::daemon
