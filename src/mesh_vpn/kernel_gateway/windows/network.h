// Failures of the Windows network-management commands that the kernel forwarding runs.
//
//   return std::unexpected(windows::network::start_error(std::error_code(errno, std::system_category())));
#pragma once

#include <system_error>

#include "mesh_vpn/error.h"

namespace mesh_vpn::kernel_gateway::windows::network {

// The management process could not be started: `KernelForwarding`, Windows native host
// forwarding unavailable, "cannot start Windows network management: <the system's text>".
VpnError start_error(const std::error_code& error);

}  // namespace mesh_vpn::kernel_gateway::windows::network
