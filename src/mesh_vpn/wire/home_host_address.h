// The Home host address: the host's identity packed into a small "VLHA" frame and written as
// URL-safe Base64 without padding, for a device to scan or type.
//
//   auto text = wire::home_host_address::encode(identity_text);   // 107 characters
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::wire::home_host_address {

// `Protocol` "invalid pairing identity", "noncanonical pairing identity" or "Home host address
// exceeds its size limit".
common::Result<std::string, VpnError> encode(std::string_view host_identity);

}  // namespace mesh_vpn::wire::home_host_address
