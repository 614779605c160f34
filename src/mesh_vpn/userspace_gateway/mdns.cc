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

}  // namespace mesh_vpn::userspace_gateway::mdns
