// IP and UDP socket addresses as the sans-I/O stack sees them: an IPv4 or IPv6 address with a
// port, and for IPv6 the flow information and scope id, all compared in full. The runtime converts
// to and from the socket layer's forms.
//
//   auto remote = quic::core::SocketAddress::v4({127, 0, 0, 1}, 4433);
//   remote.to_string();   // "127.0.0.1:4433"
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quic::core {

class IpAddress {
 public:
  enum class Family : std::uint8_t { V4, V6 };

  IpAddress() = default;
  static IpAddress v4(const std::array<std::uint8_t, 4>& octets);
  static IpAddress v6(const std::array<std::uint8_t, 16>& octets);
  // Dotted IPv4 or textual IPv6 (no zone); none for anything else.
  static std::optional<IpAddress> parse(std::string_view text);

  Family family() const { return family_; }
  bool is_v4() const { return family_ == Family::V4; }
  // 4 or 16 bytes.
  std::span<const std::uint8_t> octets() const { return {octets_.data(), is_v4() ? 4u : 16u}; }
  // 0.0.0.0 or ::
  bool is_unspecified() const;
  std::string to_string() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  Family family_ = Family::V4;
  std::array<std::uint8_t, 16> octets_{};
};

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;
  std::uint32_t flowinfo = 0;  // IPv6 only
  std::uint32_t scope_id = 0;  // IPv6 only

  static SocketAddress v4(const std::array<std::uint8_t, 4>& octets, std::uint16_t port) {
    return {IpAddress::v4(octets), port, 0, 0};
  }
  static SocketAddress v6(const std::array<std::uint8_t, 16>& octets, std::uint16_t port, std::uint32_t flowinfo = 0,
                          std::uint32_t scope_id = 0) {
    return {IpAddress::v6(octets), port, flowinfo, scope_id};
  }
  // "192.0.2.1:443", "[2001:db8::1]:443", "[fe80::1%2]:443"
  std::string to_string() const;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

}  // namespace quic::core

template <>
struct fmt::formatter<quic::core::SocketAddress> : fmt::formatter<std::string> {
  auto format(const quic::core::SocketAddress& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(a.to_string(), ctx);
  }
};
