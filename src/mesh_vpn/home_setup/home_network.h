// The network change watch that the administration's home-network detection opens.
//
//   auto watch = home_setup::home_network::open_setup_watch();   // "Home network setup failed: ..."
#pragma once


#include "common/result.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/native_home/windows/watch.h"

namespace mesh_vpn::home_setup::home_network {

// `Config` "Home network setup failed: <why the watch did not open>".
common::Result<native_home::windows::watch::NetworkWatch, VpnError> open_setup_watch(
    const std::vector<std::filesystem::path>& resolver_files = platform::network_watch::default_resolver_files());

}  // namespace mesh_vpn::home_setup::home_network
