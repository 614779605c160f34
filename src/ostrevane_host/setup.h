// Load or create the host configuration: reads ostrevane-host.toml or creates it in gateway mode
// with ostrevane-host.key beside it (its `identity_path` absolute, also for a relative
// configuration path), applies the start options, detects the home network when none is saved
// (or when `home_interface` names another interface than the saved one), forces the
// allowed-device settings, validates (see `validate`), loads or creates the signing key and writes
// the file back. A bare file name lies in the working directory; "." and ".." name directories
// and are refused. A failure removes the directories it created while they are still empty.
//
//   auto config = setup::load_or_create_configuration(
//       {.config_path = "conf/ostrevane-host.toml", .tolerate_no_home_network = false}, lister);
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/ip_network.h"
#include "common/result.h"
#include "mesh_vpn/config/app_config.h"
#include "mesh_vpn/storage/identity.h"
#include "platform/network_interfaces.h"

namespace ostrevane_host::setup {

struct LoadOrCreateRequest {
  std::filesystem::path config_path;  // for `init` as typed, for a host start absolute
  std::vector<common::ip_network::IpAddress> dns_servers;
  std::optional<mesh_vpn::config::HostForwarding> host_forwarding;
  bool tolerate_no_home_network = false;
  std::optional<std::string> home_interface;
  // False for a host start, which validates once after laying dns.toml over the configuration
  // (`ValidatedConfig::check`): the file is then checked only as writing it back requires
  // (`check_general`), still before the key or the file is touched.
  bool validate = true;
};

// The configuration as written and the signing key of its `identity_path`, read (or created) once.
struct LoadedConfiguration {
  mesh_vpn::config::AppConfig config;
  mesh_vpn::storage::identity::SigningKey signing_key;
};

common::Result<LoadedConfiguration, common::Error> load_or_create_configuration(
    const LoadOrCreateRequest& request, platform::network_interfaces::InterfaceLister& lister);

}  // namespace ostrevane_host::setup
