#include "ipstack/wire/address.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/ip_network.h"

namespace ipstack::wire {
namespace {

namespace net = common::ip_network;

net::IpAddress to_common(const IpAddress& a) {
  if (const auto* v4 = std::get_if<Ipv4Address>(&a)) {
    const auto& o = v4->octets;
    return net::ipv4_from_u32((std::uint32_t{o[0]} << 24) | (std::uint32_t{o[1]} << 16) |
                              (std::uint32_t{o[2]} << 8) | o[3]);
  }
  return net::ipv6_from_bytes(std::span<const std::uint8_t, 16>(std::get<Ipv6Address>(a).octets));
}

}  // namespace

Ipv4Address ipv4_from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 4) stop_with("an IPv4 address is built from exactly 4 bytes");
  Ipv4Address a;
  std::copy(bytes.begin(), bytes.end(), a.octets.begin());
  return a;
}

Ipv6Address ipv6_from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 16) stop_with("an IPv6 address is built from exactly 16 bytes");
  Ipv6Address a;
  std::copy(bytes.begin(), bytes.end(), a.octets.begin());
  return a;
}

bool is_unspecified(const Ipv4Address& a) { return a == kIpv4Unspecified; }
bool is_broadcast(const Ipv4Address& a) { return a == kIpv4Broadcast; }
bool is_multicast(const Ipv4Address& a) { return (a.octets[0] & 0xf0) == 0xe0; }
bool is_unicast(const Ipv4Address& a) { return !is_unspecified(a) && !is_broadcast(a) && !is_multicast(a); }

bool is_unspecified(const Ipv6Address& a) { return a == kIpv6Unspecified; }
bool is_multicast(const Ipv6Address& a) { return a.octets[0] == 0xff; }
bool is_loopback(const Ipv6Address& a) { return a == kIpv6Loopback; }
bool is_link_local(const Ipv6Address& a) {
  const auto& o = a.octets;
  return o[0] == 0xfe && o[1] == 0x80 && std::all_of(o.begin() + 2, o.begin() + 8, [](auto b) { return b == 0; });
}
bool is_unique_local(const Ipv6Address& a) { return (a.octets[0] & 0xfe) == 0xfc; }
bool is_global_unicast(const Ipv6Address& a) { return (a.octets[0] & 0xe0) == 0x20; }
bool is_unicast(const Ipv6Address& a) { return !is_multicast(a) && !is_unspecified(a); }

bool is_unspecified(const IpAddress& a) {
  return std::visit([](const auto& x) { return is_unspecified(x); }, a);
}
bool is_broadcast(const IpAddress& a) {
  const auto* v4 = std::get_if<Ipv4Address>(&a);
  return v4 != nullptr && is_broadcast(*v4);
}
bool is_multicast(const IpAddress& a) {
  return std::visit([](const auto& x) { return is_multicast(x); }, a);
}
bool is_unicast(const IpAddress& a) {
  return std::visit([](const auto& x) { return is_unicast(x); }, a);
}

Ipv6Scope scope(const Ipv6Address& a) {
  if (is_multicast(a)) {
    switch (a.octets[1] & 0x0f) {
      case 1: return Ipv6Scope::InterfaceLocal;
      case 2: return Ipv6Scope::LinkLocal;
      case 4: return Ipv6Scope::AdminLocal;
      case 5: return Ipv6Scope::SiteLocal;
      case 8: return Ipv6Scope::OrganizationLocal;
      case 14: return Ipv6Scope::Global;
      default: return Ipv6Scope::Unknown;
    }
  }
  if (is_link_local(a)) return Ipv6Scope::LinkLocal;
  if (is_unique_local(a) || is_global_unicast(a)) return Ipv6Scope::Global;
  return Ipv6Scope::Unknown;
}

std::string to_string(const Ipv4Address& a) { return to_common(a).to_string(); }
std::string to_string(const Ipv6Address& a) { return to_common(a).to_string(); }
std::string to_string(const IpAddress& a) { return to_common(a).to_string(); }
std::string debug_string(const IpAddress& a) {
  return fmt::format("{}({})", std::holds_alternative<Ipv4Address>(a) ? "Ipv4" : "Ipv6", to_string(a));
}

Cidr Cidr::v4(const Ipv4Address& address, std::uint8_t prefix_len) {
  if (prefix_len > 32) stop_with("assertion failed: prefix_len <= 32");
  return Cidr(address, prefix_len);
}
Cidr Cidr::v6(const Ipv6Address& address, std::uint8_t prefix_len) {
  if (prefix_len > 128) stop_with("assertion failed: prefix_len <= 128");
  return Cidr(address, prefix_len);
}
Cidr Cidr::of(const IpAddress& address, std::uint8_t prefix_len) {
  if (const auto* v4 = std::get_if<Ipv4Address>(&address)) return Cidr::v4(*v4, prefix_len);
  return Cidr::v6(std::get<Ipv6Address>(address), prefix_len);
}

namespace {

// Whether the first `bits` bits of `a` and `b` agree (the route and address checks of every
// packet: compared in place, with no network value built).
template <std::size_t N>
bool same_prefix(const std::array<std::uint8_t, N>& a, const std::array<std::uint8_t, N>& b, std::size_t bits) {
  const std::size_t whole = std::min(bits / 8, N);
  if (!std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(whole), b.begin())) return false;
  const std::size_t rest = whole < N ? bits % 8 : 0;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return ((a[whole] ^ b[whole]) & mask) == 0;
}

}  // namespace

bool Cidr::contains(const IpAddress& a) const {
  if (const auto* mine = std::get_if<Ipv4Address>(&address_)) {
    const auto* other = std::get_if<Ipv4Address>(&a);
    return other != nullptr && same_prefix(mine->octets, other->octets, prefix_len_);
  }
  const auto* other = std::get_if<Ipv6Address>(&a);
  return other != nullptr && same_prefix(std::get<Ipv6Address>(address_).octets, other->octets, prefix_len_);
}

std::optional<Ipv4Address> Cidr::broadcast() const {
  const auto* v4 = std::get_if<Ipv4Address>(&address_);
  if (v4 == nullptr || prefix_len_ > 30) return std::nullopt;
  Ipv4Address last = *v4;
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t network_bits = std::clamp<std::size_t>(prefix_len_, 8 * i, 8 * i + 8) - 8 * i;
    last.octets[i] = static_cast<std::uint8_t>(last.octets[i] | (0xFF >> network_bits));
  }
  return last;
}

std::string Cidr::to_string() const { return fmt::format("{}/{}", wire::to_string(address_), prefix_len_); }
std::string Cidr::debug_string() const {
  return fmt::format("Cidr {{ address: {}, prefix_len: {} }}", wire::debug_string(address_), prefix_len_);
}

std::string to_string(const IpEndpoint& e) { return fmt::format("{}:{}", to_string(e.addr), e.port); }
std::string to_string(const BoundEndpoint& e) {
  return e.addr ? fmt::format("{}:{}", to_string(*e.addr), e.port) : fmt::format("*:{}", e.port);
}

IpRepr IpRepr::make(const IpAddress& src, const IpAddress& dst, IpProtocol next_header, std::size_t payload_len,
                    std::uint8_t hop_limit) {
  const auto* s4 = std::get_if<Ipv4Address>(&src);
  const auto* d4 = std::get_if<Ipv4Address>(&dst);
  if (s4 != nullptr && d4 != nullptr) return Ipv4Repr{*s4, *d4, next_header, payload_len, hop_limit};
  const auto* s6 = std::get_if<Ipv6Address>(&src);
  const auto* d6 = std::get_if<Ipv6Address>(&dst);
  if (s6 != nullptr && d6 != nullptr) return Ipv6Repr{*s6, *d6, next_header, payload_len, hop_limit};
  stop_with("IP header source and destination are of different families");
}

IpAddress IpRepr::src_addr() const {
  return std::visit([](const auto& r) { return IpAddress(r.src_addr); }, repr_);
}
IpAddress IpRepr::dst_addr() const {
  return std::visit([](const auto& r) { return IpAddress(r.dst_addr); }, repr_);
}
IpProtocol IpRepr::next_header() const {
  return std::visit([](const auto& r) { return r.next_header; }, repr_);
}
std::size_t IpRepr::payload_len() const {
  return std::visit([](const auto& r) { return r.payload_len; }, repr_);
}
std::uint8_t IpRepr::hop_limit() const {
  return std::visit([](const auto& r) { return r.hop_limit; }, repr_);
}
void IpRepr::set_payload_len(std::size_t n) {
  std::visit([n](auto& r) { r.payload_len = n; }, repr_);
}
std::size_t IpRepr::header_len() const {
  return std::visit([](const auto& r) { return r.header_len(); }, repr_);
}
void IpRepr::emit(std::span<std::uint8_t> header, const ChecksumModes& caps) const {
  if (const auto* r4 = std::get_if<Ipv4Repr>(&repr_)) {
    r4->emit(header, caps);
  } else {
    std::get<Ipv6Repr>(repr_).emit(header);
  }
}

}  // namespace ipstack::wire
