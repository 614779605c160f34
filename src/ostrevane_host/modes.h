// The operations of the short-lived modes that this executable carries out itself:
// `init`, `identity` and `configure-admin`.
//
//   modes::init("conf/ostrevane-host.toml", dns_servers, home_interface, lister);  // three lines
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/ip_network.h"
#include "common/result.h"
#include "platform/network_interfaces.h"

namespace ostrevane_host::modes {

using Outcome = common::Result<void, common::Error>;

// Creates or adjusts the host configuration and its identity, then prints "Ostrevane host ready",
// the identity and the configuration path as given.
Outcome init(const std::filesystem::path& config_path, const std::vector<common::ip_network::IpAddress>& dns_servers,
             const std::optional<std::string>& home_interface, platform::network_interfaces::InterfaceLister& lister);
// Prints the public identity of the configuration's key file, creating it first with `create`.
Outcome identity(const std::filesystem::path& config_path, bool create);
// Switches the administration to passwordless local administration.
Outcome configure_admin(const std::filesystem::path& config_path);

}  // namespace ostrevane_host::modes
