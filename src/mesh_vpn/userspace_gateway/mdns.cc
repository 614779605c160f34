#include "mesh_vpn/userspace_gateway/mdns.h"

namespace mesh_vpn::userspace_gateway::mdns {

bool is_local_label(std::span<const std::uint8_t, 5> label) {
  constexpr char kLocal[] = "local";
  for (std::size_t i = 0; i < 5; ++i) {
    std::uint8_t c = label[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<std::uint8_t>(c + ('a' - 'A'));
    if (c != static_cast<std::uint8_t>(kLocal[i])) return false;
  }
  return true;
}

bool source_permitted(const HomeMdnsSources& sources, const common::ip_network::IpAddress& address, std::uint16_t port) {
  if (port != 5353) return false;
  const auto in_home = [&] { return sources.home_ranges && sources.home_ranges->contains(address); };
  if (address.is_v4()) {
    const auto v4 = address.to_v4();
    if (v4.is_unspecified() || (v4.to_bytes()[0] & 0xf0) == 0xe0) return false;
    return in_home();
  }
  const auto v6 = address.to_v6();
  const auto bytes = v6.to_bytes();
  if (bytes[0] == 0xff || v6.is_unspecified()) return false;
  const auto scope = static_cast<std::uint32_t>(v6.scope_id());
  if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80) return sources.ipv6_link && scope == *sources.ipv6_link;
  if (!sources.ipv6_link || (scope != 0 && scope != *sources.ipv6_link)) return false;
  return in_home();
}

}  // namespace mesh_vpn::userspace_gateway::mdns
