/*
 * Builds the system's interface lister, in a test build with its directory optionally replaced
 * through the environment.
 */
#include "ostrevane_host/daemon/interface_lister.h"

#include <cstdlib>
#include <string>

#include "common/log.h"

namespace ostrevane_host::daemon {

std::shared_ptr<platform::network_interfaces::InterfaceLister> interface_lister() {
  platform::network_interfaces::SystemPaths paths;
#ifdef OSTREVANE_TEST_SEAMS
  // An empty variable counts as unset and keeps the default path, without a warning.
  if (const char* dir = std::getenv(kTestSysClassNetVariable); dir != nullptr && *dir != '\0') {
    common::log::warn("ostrevane_host::daemon", "test interface directory in use", {{"path", std::string(dir)}});
    paths.sys_class_net = dir;
  }
#endif
  return std::make_shared<platform::network_interfaces::SystemInterfaceLister>(std::move(paths));
}

}  // namespace ostrevane_host::daemon
