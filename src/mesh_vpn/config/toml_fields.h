// Value readers and writers shared by the configuration records (internal to the config code).
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/toml/read.h"
#include "common/toml/write.h"
#include "mesh_vpn/config/home_records.h"

namespace mesh_vpn::config {

using common::toml::assign;
using common::toml::assign_word;
using common::toml::read_sequence;
using common::toml::write_text;

std::expected<std::vector<IpNetwork>, common::toml::ReadError> read_networks(const common::toml::Value& v);
std::expected<std::vector<IpAddress>, common::toml::ReadError> read_addresses(const common::toml::Value& v);
std::expected<SocketAddress, common::toml::ReadError> read_socket_address(const common::toml::Value& v);

std::string networks_array(const std::vector<IpNetwork>& networks);

// Dotted decimal IPv4 or the standard IPv6 form: no port, prefix, brackets or zone.
std::optional<IpAddress> parse_address(std::string_view text);
// "address/prefix", the address kept as written.
std::optional<IpNetwork> parse_network(std::string_view text);

}  // namespace mesh_vpn::config
