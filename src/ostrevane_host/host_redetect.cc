// The home-network parts of the host module. They live apart from the entry point so that the
// browser administration, which stands below the entry point, can run them before a start.
#include "mesh_vpn/home_setup/detection.h"
#include "ostrevane_host/host.h"
#include "ostrevane_host/host_files.h"
#include "ostrevane_host/host_name.h"

namespace ostrevane_host::host {

common::Result<mesh_vpn::config::ValidatedConfig, common::Error> redetect_home_network(
    mesh_vpn::config::AppConfig settings, platform::network_interfaces::InterfaceLister& lister) {
  const auto name = host_name::current_display_name(settings);
  const bool home_internet = settings.home_host && settings.home_host->allow_home_internet;
  auto policy = mesh_vpn::home_setup::refresh_home_connection(settings.home_host, name, settings.dns_servers,
                                                              home_internet, lister);
  if (!policy) return std::unexpected(host_files::from_vpn(policy.error()));
  settings.home_host = std::move(*policy);
  auto checked = mesh_vpn::config::ValidatedConfig::check(std::move(settings));
  if (!checked) return std::unexpected(host_files::from_vpn(checked.error()));
  return std::move(*checked);
}

common::Result<void, common::Error> save_home_network(const dns_settings::DnsSettingsStore& store,
                                                      const mesh_vpn::config::AppConfig& settings) {
  auto host_name = dns_settings::read_private_toml(store);
  if (!host_name) return std::unexpected(host_name.error());
  return dns_settings::save_dns_settings(store, settings, *host_name);
}

}  // namespace ostrevane_host::host
