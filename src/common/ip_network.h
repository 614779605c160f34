// IP addresses and networks: Asio's address type, an IP network as the configuration and the
// Home frames carry it (an address and a prefix length, with the byte and range views that the
// route rules and encoders share), and the one parser of their texts.
//
//   auto net = ip_network::parse_network("192.168.1.77/24");
//   net->is_canonical();   // false: host bits are set
//   net->masked();         // 192.168.1.0/24
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

namespace common::ip_network {

using IpAddress = boost::asio::ip::address;

struct IpNetwork {
  IpAddress address;
  std::uint8_t prefix_length = 0;

  bool is_ipv4() const { return address.is_v4(); }
  // 32 or 128.
  std::uint8_t max_prefix() const { return is_ipv4() ? 32 : 128; }
  bool is_default() const { return prefix_length == 0; }
  // No address bit set beyond the prefix, and a prefix within the family's width.
  bool is_canonical() const;
  // The address with the bits beyond the prefix cleared; a prefix of 0, or one beyond the
  // family's width, clears every bit. The prefix length is kept as it is.
  IpNetwork masked() const;
  // The network and last address as 16 bytes (IPv4 in the last 4), for range comparisons.
  std::array<std::uint8_t, 16> first() const;
  std::array<std::uint8_t, 16> last() const;
  bool overlaps(const IpNetwork& other) const;
  bool contains(const IpAddress& a) const;
  std::string to_string() const;

  friend bool operator==(const IpNetwork&, const IpNetwork&) = default;
};

// The address in network byte order: 4 or 16 bytes.
std::array<std::uint8_t, 16> address_bytes16(const IpAddress& a);
IpAddress ipv4_from_u32(std::uint32_t value);
std::uint32_t ipv4_to_u32(const IpAddress& a);
IpAddress ipv6_from_bytes(std::span<const std::uint8_t, 16> bytes);

// Dotted decimal IPv4 (four parts 0 to 255, no leading zeros) or the standard IPv6 form (the C
// library's inet_pton, through Asio): no port, prefix, brackets, zone or zero byte.
std::optional<IpAddress> parse_address(std::string_view text);
// The same, for dotted decimal IPv4 alone.
std::optional<boost::asio::ip::address_v4> parse_ipv4(std::string_view text);
// "address/prefix" with a decimal prefix within the family's width, the address kept as written.
std::optional<IpNetwork> parse_network(std::string_view text);

}  // namespace common::ip_network
