// TOML values of IP addresses and networks: arrays of their texts, read strictly and written in
// the configuration layout.
//
//   auto servers = toml::read_addresses(value);   // ["192.168.1.1", "fd00::53"]
//   w.line(table, "routes", toml::networks_array(routes));
#pragma once

#include <span>
#include <string>
#include <vector>

#include "common/ip_network.h"
#include "common/result.h"
#include "common/toml/value.h"

namespace common::toml {

// An array of address texts; an element that is no string gives "invalid type: …, expected IP
// address", one that is no address "invalid IP address syntax".
common::Result<std::vector<ip_network::IpAddress>, ReadError> read_addresses(const Value& v);
// An array of "address/prefix" texts ("… expected IPv4 or IPv6 network address", "invalid IP
// address syntax").
common::Result<std::vector<ip_network::IpNetwork>, ReadError> read_networks(const Value& v);

// The quoted texts as a TOML array.
std::string addresses_array(std::span<const ip_network::IpAddress> addresses);
std::string networks_array(std::span<const ip_network::IpNetwork> networks);

}  // namespace common::toml
