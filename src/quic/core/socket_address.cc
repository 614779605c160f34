/*
 * Builds IP addresses from raw bytes or text and prints them, alone or with a port, choosing the
 * IPv4 or IPv6 form by the stored family.
 */
#include "quic/core/socket_address.h"

#include <arpa/inet.h>

#include <algorithm>

#include "common/ip_network.h"

namespace quic::core {

IpAddress IpAddress::v4(const std::array<std::uint8_t, 4>& octets) {
  IpAddress a;
  a.family_ = Family::V4;
  // Fills the first four bytes only. The other twelve stay zero, so the defaulted equality, which
  // compares all sixteen, holds for equal IPv4 addresses.
  std::ranges::copy(octets, a.octets_.begin());
  return a;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& octets) {
  IpAddress a;
  a.family_ = Family::V6;
  a.octets_ = octets;
  return a;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  auto parsed = common::ip_network::parse_address(text);
  if (!parsed) return std::nullopt;
  if (parsed->is_v4()) return v4(parsed->to_v4().to_bytes());
  return v6(parsed->to_v6().to_bytes());
}

bool IpAddress::is_unspecified() const {
  const auto o = octets();
  return std::ranges::all_of(o, [](std::uint8_t b) { return b == 0; });
}

std::string IpAddress::to_string() const {
  // INET6_ADDRSTRLEN has room for the longest text of either family with its terminator.
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(is_v4() ? AF_INET : AF_INET6, octets_.data(), buf, sizeof buf);
  return buf;
}

std::string SocketAddress::to_string() const {
  if (ip.is_v4()) return fmt::format("{}:{}", ip.to_string(), port);
  if (scope_id != 0) return fmt::format("[{}%{}]:{}", ip.to_string(), scope_id, port);
  return fmt::format("[{}]:{}", ip.to_string(), port);
}

}  // namespace quic::core
