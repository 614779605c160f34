// The password-access side of the Home host runtime: the Home host address that the password
// access view offers devices, made from the host's identity text.
//
//   auto address = password_access::host_address(runtime);   // none when it cannot be encoded
#pragma once

#include <optional>
#include <string>

#include "mesh_vpn/home_runtime/home_runtime.h"

namespace mesh_vpn::home_runtime::password_access {

// The Home host address of the runtime's host identity; when encoding fails it logs WARN "Home
// host address could not be encoded" with the error and offers none.
std::optional<std::string> host_address(const HomeHostRuntime& runtime);

}  // namespace mesh_vpn::home_runtime::password_access
