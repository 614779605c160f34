/*
 * Turns two configuration texts into the records a VPN start needs, and maps each failure to a
 * config error so that callers handle one error type.
 */
#include "mesh_vpn/mesh/relay_configuration.h"

#include "common/result.h"
#include "relay_lib/config/seed_relays.h"

namespace mesh_vpn::mesh::relay_configuration {

common::Result<std::vector<std::string>, VpnError> load_seed_relays(std::string_view text) {
  auto seeds = relay_lib::config::seed_relays::load(text);
  if (!seeds) return std::unexpected(VpnError::config(std::move(seeds.error())));
  return std::move(*seeds);
}

common::Result<std::shared_ptr<const relay_lib::config::NetworkConfig>, VpnError> load_network_config(
    const std::vector<std::string>& seeds, std::string_view text) {
  // Only the emptiness of `seeds` matters here; the addresses themselves do not enter the config.
  if (seeds.empty()) return std::unexpected(VpnError::config("VPN requires at least one configured seed relay"));
  auto config = relay_lib::config::NetworkConfig::from_toml(text);
  if (!config) return std::unexpected(VpnError::config("embedded circuit configuration is invalid: " + config.error()));
  // The check runs before the record becomes const and shared, so no holder gets one that failed
  // it.
  if (auto ok = config->validate(); !ok) return std::unexpected(VpnError::config(ok.error()));
  return std::make_shared<const relay_lib::config::NetworkConfig>(std::move(*config));
}

}  // namespace mesh_vpn::mesh::relay_configuration
