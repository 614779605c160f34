/*
 * Turns socket addresses into text and back, and reads them from TOML string values. Parsing is
 * strict about form: IPv6 needs brackets and IPv4 must not have them, so the colon before the port
 * is never ambiguous.
 */
#include "mesh_vpn/config/toml_fields.h"

#include <fmt/format.h>

#include "common/result.h"

namespace mesh_vpn::config {

using common::ip_network::IpAddress;

namespace toml = common::toml;
namespace ip = boost::asio::ip;

namespace {

// The running value is compared with max after each digit. With the limits used here it is at most
// 4294967295 before the next step, so value * 10 + 9 cannot overflow 64 bits.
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

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  // The last colon separates the port. For fd00::1:53 without brackets the host becomes fd00::1,
  // which the IPv4 branch refuses.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_decimal(text.substr(colon + 1), 65535);
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
    std::uint64_t scope = 0;
    // The scope is cut off before the address is parsed and must be numeric; %0 means the same as
    // no scope.
    if (auto percent = host.find('%'); percent != std::string_view::npos) {
      auto s = parse_decimal(host.substr(percent + 1), 0xFFFFFFFFu);
      if (!s) return std::nullopt;
      scope = *s;
      host = host.substr(0, percent);
    }
    auto address = common::ip_network::parse_address(host);
    if (!address || !address->is_v6()) return std::nullopt;
    ip::address_v6 v6 = address->to_v6();
    v6.scope_id(static_cast<unsigned long>(scope));
    return SocketAddress{IpAddress(v6), static_cast<std::uint16_t>(*port)};
  }
  auto address = common::ip_network::parse_address(host);
  if (!address || !address->is_v4()) return std::nullopt;
  return SocketAddress{*address, static_cast<std::uint16_t>(*port)};
}

std::string SocketAddress::to_string() const {
  if (address.is_v4()) return fmt::format("{}:{}", address.to_string(), port);
  ip::address_v6 v6 = address.to_v6();
  unsigned long scope = v6.scope_id();
  // Cleared so that the library's to_string() adds no scope text of its own; the number is written
  // explicitly below.
  v6.scope_id(0);
  if (scope != 0) return fmt::format("[{}%{}]:{}", v6.to_string(), scope, port);
  return fmt::format("[{}]:{}", v6.to_string(), port);
}

common::Result<SocketAddress, toml::ReadError> read_socket_address(const toml::Value& v) {
  if (v.kind != toml::Value::Kind::String) return std::unexpected(toml::invalid_type(v, "socket address"));
  auto address = SocketAddress::parse(v.string);
  if (!address) return std::unexpected(toml::ReadError::at(v.position, "invalid socket address syntax"));
  return *address;
}

}  // namespace mesh_vpn::config
