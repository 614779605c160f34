#include "mesh_vpn/home_runtime/preflight/network.h"

namespace mesh_vpn::home_runtime::preflight::network {

std::array<std::uint8_t, kResolverProbeQuerySize> resolver_probe_query(std::uint16_t id) {
  return {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id & 0xff),
          0x01, 0x00,  // standard query, recursion desired
          0x00, 0x01,  // one question
          0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0,
          0x00, 0x01,   // A
          0x00, 0x01};  // IN
}

}  // namespace mesh_vpn::home_runtime::preflight::network
