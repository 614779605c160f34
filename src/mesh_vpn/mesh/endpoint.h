// The mesh engine's answers about a Home payload's sender: its live authenticated endpoint (an
// established peer session of the engine's identity, the one the payload came over), and the
// drop of a device's peer session when the Home side gives the device up.
//
//   auto endpoint = mesh::authenticated_endpoint(*engine, sender, session_key);
//   if (!endpoint) return std::unexpected(endpoint.error());   // one fixed Security text
//   if (auto dropped = mesh::drop_peer_session(*engine, device); !dropped) log(dropped.error().text());
#pragma once

#include <string_view>

#include "common/result.h"
#include "mesh_vpn/admission/home_authorization.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::mesh::engine {
class MeshEngine;
}

namespace mesh_vpn::mesh {

// `Security` "Home payload has no matching live authenticated endpoint" once the engine's token
// is cancelled, and for every failure of the relay client's lookup (its own error is dropped).
common::Result<admission::home_authorization::AdmittedEndpoint, VpnError> authenticated_endpoint(
    const engine::MeshEngine& engine, std::string_view sender, const admission::home_authorization::SessionKey& session_key);
common::Result<void, VpnError> require_authenticated_endpoint(const engine::MeshEngine& engine, std::string_view sender,
                                                              const admission::home_authorization::SessionKey& session_key);

// Removes the peer session between the engine's identity and `peer`; true when one was removed.
// The relay client's error, converted.
common::Result<bool, VpnError> drop_peer_session(const engine::MeshEngine& engine, std::string_view peer);

}  // namespace mesh_vpn::mesh
