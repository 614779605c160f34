// dns.toml: the settings the owner changes in the administration page (DNS servers, host access,
// host name, home network), laid over ostrevane-host.toml at every start.
//
//   auto store = dns_settings::load(config_directory);
//   if (auto ok = dns_settings::load_dns_settings(store, config); !ok) ...   // config unchanged
//   auto checked = mesh_vpn::config::ValidatedConfig::check(std::move(config));   // the one check
//   dns_settings::save_dns_settings(store, config, saved_host_name);
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/ip_network.h"
#include "common/result.h"
#include "mesh_vpn/config/app_config.h"

namespace ostrevane_host::dns_settings {

inline constexpr std::size_t kSizeLimit = 4096;

struct Settings {
  std::vector<common::ip_network::IpAddress> dns_servers;
  std::optional<mesh_vpn::config::HostAccessMode> host_access;
  std::optional<std::string> host_name;
  std::optional<mesh_vpn::config::HostHomePolicy> home_network;
  friend bool operator==(const Settings&, const Settings&) = default;
};

// The reader's error text carries the line and column of the fault.
common::Result<Settings, std::string> deserialize(std::string_view text);
std::string serialize(const Settings& settings);

struct DnsSettingsStore {
  std::filesystem::path path;       // dns.toml
  std::filesystem::path directory;  // where the temporary files of a save are made
};

DnsSettingsStore load(const std::filesystem::path& config_directory);

// Applies the saved settings to a copy of `config` (servers, access, home network, then the host
// name, checked by the host-name rule); only a complete application replaces `config`. A missing
// file changes nothing. The result is not validated: the host start validates the configuration
// once, with these settings applied (`ValidatedConfig::check`), and shows its failure as
// `host_files::from_vpn` does.
common::Result<void, common::Error> load_dns_settings(const DnsSettingsStore& store, mesh_vpn::config::AppConfig& config);

// Writes dns.toml from the configuration and the host name, atomically. A text above the size
// limit is refused before anything is written, so that a save can never block later starts.
common::Result<void, common::Error> save_dns_settings(const DnsSettingsStore& store,
                                                     const mesh_vpn::config::AppConfig& config,
                                                     const std::optional<std::string>& host_name);

// The host name saved in dns.toml, checked by the host-name rule; nullopt when there is none.
common::Result<std::optional<std::string>, common::Error> read_private_toml(const DnsSettingsStore& store);

}  // namespace ostrevane_host::dns_settings
