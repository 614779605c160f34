// Addresses as the stack classifies them, prefixes, endpoints with their display, IPv6 scopes
// and the IP header of either family.
//
//   auto net = ipstack::wire::Cidr::v4({{10, 0, 0, 0}}, 24);
//   net.contains(Ipv4Address{{10, 0, 0, 9}});        // true
//   net.broadcast();                                 // 10.0.0.255
//   to_string(IpEndpoint{Ipv4Address{{10, 0, 0, 1}}, 53});   // "10.0.0.1:53"
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "ipstack/wire/ip.h"

namespace ipstack::wire {

// Built from exactly 4 or 16 bytes; any other length stops the process.
Ipv4Address ipv4_from_bytes(std::span<const std::uint8_t> bytes);
Ipv6Address ipv6_from_bytes(std::span<const std::uint8_t> bytes);

inline constexpr Ipv4Address kIpv4Unspecified{{0, 0, 0, 0}};
inline constexpr Ipv4Address kIpv4Broadcast{{255, 255, 255, 255}};
inline constexpr Ipv4Address kIpv4AllSystems{{224, 0, 0, 1}};
inline constexpr Ipv6Address kIpv6Unspecified{};
inline constexpr Ipv6Address kIpv6Loopback{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
inline constexpr Ipv6Address kIpv6LinkLocalAllNodes{{0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};

bool is_unspecified(const Ipv4Address& a);
bool is_broadcast(const Ipv4Address& a);
bool is_multicast(const Ipv4Address& a);
bool is_unicast(const Ipv4Address& a);

bool is_unspecified(const Ipv6Address& a);
bool is_multicast(const Ipv6Address& a);
bool is_loopback(const Ipv6Address& a);
bool is_link_local(const Ipv6Address& a);
bool is_unique_local(const Ipv6Address& a);
bool is_global_unicast(const Ipv6Address& a);
bool is_unicast(const Ipv6Address& a);

// Either family; IPv4 has no loopback or link-local class here and no IPv6 address broadcasts.
bool is_unspecified(const IpAddress& a);
bool is_broadcast(const IpAddress& a);
bool is_multicast(const IpAddress& a);
bool is_unicast(const IpAddress& a);

// IPv6 scopes by their multicast scope value. Unknown compares above every known scope.
enum class Ipv6Scope : std::uint8_t {
  InterfaceLocal = 1,
  LinkLocal = 2,
  AdminLocal = 4,
  SiteLocal = 5,
  OrganizationLocal = 8,
  Global = 14,
  Unknown = 0xff,
};
Ipv6Scope scope(const Ipv6Address& a);

std::string to_string(const Ipv4Address& a);
std::string to_string(const Ipv6Address& a);
std::string to_string(const IpAddress& a);
// "Ipv4(10.0.0.1)" or "Ipv6(fd00::1)".
std::string debug_string(const IpAddress& a);

// An address and a prefix length; the length is checked against the family's width.
class Cidr {
 public:
  static Cidr v4(const Ipv4Address& address, std::uint8_t prefix_len);
  static Cidr v6(const Ipv6Address& address, std::uint8_t prefix_len);
  static Cidr of(const IpAddress& address, std::uint8_t prefix_len);

  const IpAddress& address() const { return address_; }
  std::uint8_t prefix_len() const { return prefix_len_; }
  // The first prefix-length bits agree; an address of the other family is never contained.
  bool contains(const IpAddress& a) const;
  // The network address with every host bit set: IPv4 prefixes 0 to 30 only.
  std::optional<Ipv4Address> broadcast() const;
  // "10.0.0.0/24".
  std::string to_string() const;
  // "Cidr { address: Ipv4(10.0.0.0), prefix_len: 24 }".
  std::string debug_string() const;
  friend bool operator==(const Cidr&, const Cidr&) = default;

 private:
  Cidr(const IpAddress& a, std::uint8_t p) : address_(a), prefix_len_(p) {}
  IpAddress address_;
  std::uint8_t prefix_len_ = 0;
};

struct IpEndpoint {
  IpAddress addr;
  std::uint16_t port = 0;
  friend bool operator==(const IpEndpoint&, const IpEndpoint&) = default;
};
// "{address}:{port}".
std::string to_string(const IpEndpoint& e);

// A bound port with an optional address.
struct BoundEndpoint {
  std::optional<IpAddress> addr;
  std::uint16_t port = 0;
  friend bool operator==(const BoundEndpoint&, const BoundEndpoint&) = default;
};
// "{address}:{port}", or "*:{port}" without an address.
std::string to_string(const BoundEndpoint& e);

// The IP header of either family.
class IpRepr {
 public:
  IpRepr(const Ipv4Repr& r) : repr_(r) {}  // NOLINT(google-explicit-constructor)
  IpRepr(const Ipv6Repr& r) : repr_(r) {}  // NOLINT(google-explicit-constructor)
  // Source and destination of different families stop the process.
  static IpRepr make(const IpAddress& src, const IpAddress& dst, IpProtocol next_header,
                     std::size_t payload_len, std::uint8_t hop_limit);

  IpAddress src_addr() const;
  IpAddress dst_addr() const;
  IpProtocol next_header() const;
  std::size_t payload_len() const;
  std::uint8_t hop_limit() const;
  void set_payload_len(std::size_t n);
  std::size_t header_len() const;
  std::size_t buffer_len() const { return header_len() + payload_len(); }
  // Writes the header into exactly header_len() bytes.
  void emit(std::span<std::uint8_t> header, const ChecksumModes& caps) const;
  const std::variant<Ipv4Repr, Ipv6Repr>& repr() const { return repr_; }
  friend bool operator==(const IpRepr&, const IpRepr&) = default;

 private:
  std::variant<Ipv4Repr, Ipv6Repr> repr_;
};

}  // namespace ipstack::wire
