// The relay configuration steps of a VPN start: the compiled-in seed list, then (in the mesh
// start) the compiled-in relay configuration, read and checked, as a shared read-only record.
//
//   auto seeds = relay_configuration::load_seed_relays();                 // `Config` errors
//   auto config = relay_configuration::load_network_config(*seeds);        // shared NetworkConfig
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "mesh_vpn/error.h"
#include "relay_lib/config/network_config.h"

namespace mesh_vpn::mesh::relay_configuration {

// Parses and checks a seed list (by default the compiled-in one): the addresses in text order.
common::Result<std::vector<std::string>, VpnError> load_seed_relays(
    std::string_view text = relay_lib::config::EMBEDDED_SEED_RELAYS);

// Refuses an empty seed list before anything is parsed, then reads the relay configuration text
// (by default the compiled-in one) and runs its check.
common::Result<std::shared_ptr<const relay_lib::config::NetworkConfig>, VpnError> load_network_config(
    const std::vector<std::string>& seeds,
    std::string_view text = relay_lib::config::EMBEDDED_CIRCUIT_CONFIGURATION);

}  // namespace mesh_vpn::mesh::relay_configuration
