/*
 * Free functions that forward to the engine's endpoint lookup and to its network manager, whose
 * relay errors become `VpnError`.
 */
#include "mesh_vpn/mesh/endpoint.h"

#include "mesh_vpn/mesh/engine.h"
#include "vantor_client_lib/network/network_manager.h"

namespace mesh_vpn::mesh {

common::Result<admission::home_authorization::AdmittedEndpoint, VpnError> authenticated_endpoint(
    const engine::MeshEngine& engine, std::string_view sender, const admission::home_authorization::SessionKey& session_key) {
  return engine.home_sender_endpoint(sender, session_key);
}

common::Result<void, VpnError> require_authenticated_endpoint(const engine::MeshEngine& engine, std::string_view sender,
                                                              const admission::home_authorization::SessionKey& session_key) {
  // Runs the full lookup and discards the endpoint, so success speaks only for this moment and
  // leaves nothing to recheck later.
  auto endpoint = authenticated_endpoint(engine, sender, session_key);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  return {};
}

common::Result<bool, VpnError> drop_peer_session(const engine::MeshEngine& engine, std::string_view peer) {
  // The engine's token is not consulted here: unlike the lookup, a cancelled engine still passes
  // the request on.
  auto dropped = engine.network_manager()->drop_peer_session(engine.registered_identity(), peer);
  if (!dropped) return std::unexpected(VpnError::from_relay_error(dropped.error()));
  // False is a success too, so callers must test the result before its value.
  return *dropped;
}

}  // namespace mesh_vpn::mesh
