#include "mesh_vpn/config/toml_fields.h"

#include <fmt/format.h>

namespace mesh_vpn::config {
namespace toml = common::toml;
namespace ip = boost::asio::ip;

namespace {

std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(ch - '0');
    if (value > max) return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<IpAddress> parse_address(std::string_view text) {
  if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  std::string copy(text);
  IpAddress a = text.find(':') == std::string_view::npos ? IpAddress(ip::make_address_v4(copy, ec))
                                                         : IpAddress(ip::make_address_v6(copy, ec));
  if (ec) return std::nullopt;
  return a;
}

std::optional<IpNetwork> parse_network(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto address = parse_address(text.substr(0, slash));
  if (!address) return std::nullopt;
  auto prefix = parse_decimal(text.substr(slash + 1), address->is_v4() ? 32 : 128);
  if (!prefix) return std::nullopt;
  return IpNetwork{*address, static_cast<std::uint8_t>(*prefix)};
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_decimal(text.substr(colon + 1), 65535);
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
    std::uint64_t scope = 0;
    if (auto percent = host.find('%'); percent != std::string_view::npos) {
      auto s = parse_decimal(host.substr(percent + 1), 0xFFFFFFFFu);
      if (!s) return std::nullopt;
      scope = *s;
      host = host.substr(0, percent);
    }
    auto address = parse_address(host);
    if (!address || !address->is_v6()) return std::nullopt;
    ip::address_v6 v6 = address->to_v6();
    v6.scope_id(static_cast<unsigned long>(scope));
    return SocketAddress{IpAddress(v6), static_cast<std::uint16_t>(*port)};
  }
  auto address = parse_address(host);
  if (!address || !address->is_v4()) return std::nullopt;
  return SocketAddress{*address, static_cast<std::uint16_t>(*port)};
}

std::string SocketAddress::to_string() const {
  if (address.is_v4()) return fmt::format("{}:{}", address.to_string(), port);
  ip::address_v6 v6 = address.to_v6();
  unsigned long scope = v6.scope_id();
  v6.scope_id(0);
  if (scope != 0) return fmt::format("[{}%{}]:{}", v6.to_string(), scope, port);
  return fmt::format("[{}]:{}", v6.to_string(), port);
}

std::expected<std::vector<IpNetwork>, toml::ReadError> read_networks(const toml::Value& v) {
  return read_sequence<IpNetwork>(v, [](const toml::Value& e) -> std::expected<IpNetwork, toml::ReadError> {
    if (e.kind != toml::Value::Kind::String) return std::unexpected(toml::invalid_type(e, "IPv4 or IPv6 network address"));
    auto network = parse_network(e.string);
    if (!network) return std::unexpected(toml::ReadError::at(e.position, "invalid IP address syntax"));
    return *network;
  });
}

std::expected<std::vector<IpAddress>, toml::ReadError> read_addresses(const toml::Value& v) {
  return read_sequence<IpAddress>(v, [](const toml::Value& e) -> std::expected<IpAddress, toml::ReadError> {
    if (e.kind != toml::Value::Kind::String) return std::unexpected(toml::invalid_type(e, "IP address"));
    auto address = parse_address(e.string);
    if (!address) return std::unexpected(toml::ReadError::at(e.position, "invalid IP address syntax"));
    return *address;
  });
}

std::expected<SocketAddress, toml::ReadError> read_socket_address(const toml::Value& v) {
  if (v.kind != toml::Value::Kind::String) return std::unexpected(toml::invalid_type(v, "socket address"));
  auto address = SocketAddress::parse(v.string);
  if (!address) return std::unexpected(toml::ReadError::at(v.position, "invalid socket address syntax"));
  return *address;
}

std::string networks_array(const std::vector<IpNetwork>& networks) {
  std::vector<std::string> items;
  for (const auto& n : networks) items.push_back(toml::quote(n.to_string()));
  return toml::array(items);
}

}  // namespace mesh_vpn::config
