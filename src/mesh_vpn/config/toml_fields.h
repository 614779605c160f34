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

// Stores a reader's value in `target`, passing its error on.
template <typename T, typename U>
std::expected<void, common::toml::ReadError> assign(T& target, std::expected<U, common::toml::ReadError> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  target = std::move(*value);
  return {};
}

template <typename Enum>
std::expected<void, common::toml::ReadError> assign_word(Enum& target, const common::toml::Value& v,
                                                         std::span<const std::string_view> words) {
  auto index = common::toml::read_word(v, words);
  if (!index) return std::unexpected(std::move(index.error()));
  target = static_cast<Enum>(*index);
  return {};
}

// An array whose elements are read in order by `read_element`.
template <typename T, typename ReadElement>
std::expected<std::vector<T>, common::toml::ReadError> read_sequence(const common::toml::Value& v,
                                                                     ReadElement read_element) {
  if (!v.is_array()) return std::unexpected(common::toml::invalid_type(v, "a sequence"));
  std::vector<T> out;
  for (const auto& element : v.array) {
    auto item = read_element(element);
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

std::expected<std::vector<IpNetwork>, common::toml::ReadError> read_networks(const common::toml::Value& v);
std::expected<std::vector<IpAddress>, common::toml::ReadError> read_addresses(const common::toml::Value& v);
std::expected<SocketAddress, common::toml::ReadError> read_socket_address(const common::toml::Value& v);

// A text value line; text that is not UTF-8 cannot be written.
WriteResult write_text(common::toml::Writer& w, std::size_t table, std::string_view key, std::string_view text);
std::string networks_array(const std::vector<IpNetwork>& networks);

// Dotted decimal IPv4 or the standard IPv6 form: no port, prefix, brackets or zone.
std::optional<IpAddress> parse_address(std::string_view text);
// "address/prefix", the address kept as written.
std::optional<IpNetwork> parse_network(std::string_view text);

}  // namespace mesh_vpn::config
