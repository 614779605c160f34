/*
 * Chooses between compiled-in data and a test file, for the seed relays and for the relay
 * configuration. Both loaders work alike: without a usable variable they return the built-in data,
 * otherwise they read the named file, and a failed read is an error, not a return to the built-in
 * data.
 */
#include "ostrevane_host/daemon/seed_list.h"

#include <cstdlib>
#include <filesystem>

#include "common/log.h"
#include "mesh_vpn/mesh/mesh.h"
#include "platform/private_file.h"
#include "relay_lib/config/network_config.h"

namespace ostrevane_host::daemon::seed_list {

bool reads_test_list() {
#ifdef OSTREVANE_TEST_SEAMS
  return true;
#else
  return false;
#endif
}

common::Result<std::vector<std::string>, mesh_vpn::VpnError> load() {
  // In other builds the path is null without the environment being consulted, so the next line
  // takes the compiled-in list.
  const char* path = reads_test_list() ? std::getenv(kTestSeedVariable) : nullptr;
  if (path == nullptr || *path == '\0') return mesh_vpn::mesh::relay_configuration::load_seed_relays();
  auto text = platform::private_file::read_text(std::filesystem::path(path), kTestListLimit);
  if (!text) return std::unexpected(mesh_vpn::VpnError::from_private_read(text.error(), "test seed relay list"));
  // Logged once the file is read but before its list is checked, so a malformed list still leaves
  // this warning.
  common::log::warn("ostrevane_host::daemon::seed_list", "test seed relay list in use", {{"path", std::string(path)}});
  return mesh_vpn::mesh::relay_configuration::load_seed_relays(*text);
}

common::Result<std::string, mesh_vpn::VpnError> load_configuration() {
  const char* path = reads_test_list() ? std::getenv(kTestConfigurationVariable) : nullptr;
  if (path == nullptr || *path == '\0') return std::string(relay_lib::config::EMBEDDED_CIRCUIT_CONFIGURATION);
  auto text = platform::private_file::read_text(std::filesystem::path(path), kTestListLimit);
  if (!text) return std::unexpected(mesh_vpn::VpnError::from_private_read(text.error(), "test relay configuration"));
  common::log::warn("ostrevane_host::daemon::seed_list", "test relay configuration in use", {{"path", std::string(path)}});
  return std::move(*text);
}

}  // namespace ostrevane_host::daemon::seed_list
