#include "mesh_vpn/kernel_gateway/windows/network.h"

namespace mesh_vpn::kernel_gateway::windows::network {

VpnError start_error(const std::error_code& error) {
  return VpnError::kernel_forwarding({KernelForwardingError::Kind::WindowsNativeUnavailable,
                                      "cannot start Windows network management: " + error.message()});
}

}  // namespace mesh_vpn::kernel_gateway::windows::network
