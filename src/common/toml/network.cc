#include "common/toml/network.h"

#include "common/result.h"
#include "common/toml/read.h"
#include "common/toml/write.h"

namespace common::toml {

common::Result<std::vector<ip_network::IpNetwork>, ReadError> read_networks(const Value& v) {
  return read_sequence<ip_network::IpNetwork>(v, [](const Value& e) -> common::Result<ip_network::IpNetwork, ReadError> {
    if (e.kind != Value::Kind::String) return std::unexpected(invalid_type(e, "IPv4 or IPv6 network address"));
    auto network = ip_network::parse_network(e.string);
    if (!network) return std::unexpected(ReadError::at(e.position, "invalid IP address syntax"));
    return *network;
  });
}

common::Result<std::vector<ip_network::IpAddress>, ReadError> read_addresses(const Value& v) {
  return read_sequence<ip_network::IpAddress>(v, [](const Value& e) -> common::Result<ip_network::IpAddress, ReadError> {
    if (e.kind != Value::Kind::String) return std::unexpected(invalid_type(e, "IP address"));
    auto address = ip_network::parse_address(e.string);
    if (!address) return std::unexpected(ReadError::at(e.position, "invalid IP address syntax"));
    return *address;
  });
}

std::string addresses_array(std::span<const ip_network::IpAddress> addresses) {
  std::vector<std::string> items;
  for (const auto& a : addresses) items.push_back(quote(a.to_string()));
  return array(items);
}

std::string networks_array(std::span<const ip_network::IpNetwork> networks) {
  std::vector<std::string> items;
  for (const auto& n : networks) items.push_back(quote(n.to_string()));
  return array(items);
}

}  // namespace common::toml
