/*
 * Opens the network change watch for the given resolver files and hands its ownership to the
 * caller, turning a failure's text into a configuration error.
 */
#include "mesh_vpn/home_setup/home_network.h"

#include "common/result.h"

namespace mesh_vpn::home_setup::home_network {

common::Result<native_home::windows::watch::NetworkWatch, VpnError> open_setup_watch(
    const std::vector<std::filesystem::path>& resolver_files) {
  auto watch = native_home::windows::watch::open_network_watch(resolver_files);
  if (!watch) return std::unexpected(VpnError::config("Home network setup failed: " + watch.error()));
  return std::move(*watch);
}

}  // namespace mesh_vpn::home_setup::home_network
