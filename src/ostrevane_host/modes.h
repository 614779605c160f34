// The operations of the short-lived modes that this executable carries out itself:
// `init`, `identity` and `configure-admin`.
//
//   modes::init("conf/ostrevane-host.toml", dns_servers, home_interface);  // prints three lines
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "common/error.h"

namespace ostrevane_host::modes {

using Outcome = std::expected<void, common::Error>;

Outcome init(const std::filesystem::path& config_path, const std::vector<boost::asio::ip::address>& dns_servers,
             const std::optional<std::string>& home_interface);
Outcome identity(const std::filesystem::path& config_path, bool create);
Outcome configure_admin(const std::filesystem::path& config_path);

// The per-user VPN configuration file: mesh-vpn.toml in Vantorlink/mesh-vpn under LOCALAPPDATA,
// else mesh-vpn.toml in the working directory.
std::filesystem::path vpn_config_path();

}  // namespace ostrevane_host::modes
