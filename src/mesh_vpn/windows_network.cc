/*
 * Wraps a system error from starting Windows network management as a kernel-forwarding error that
 * keeps the system's message text.
 */
#include "mesh_vpn/windows_network.h"

namespace mesh_vpn::windows_network {

VpnError start_error(const std::error_code& error) {
  return VpnError::kernel_forwarding({KernelForwardingError::Kind::WindowsNativeUnavailable,
                                      "cannot start Windows network management: " + error.message()});
}

}  // namespace mesh_vpn::windows_network
