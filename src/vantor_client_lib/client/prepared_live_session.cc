#include "vantor_client_lib/client/prepared_live_session.h"

#include "common/result.h"
#include "relay_lib/circuit/manager.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "relay_lib/transport/quic_client/quic_client.h"
#include "vantor_client_lib/client/relay_client.h"
#include "vantor_client_lib/network/network_manager.h"
#include "vantor_client_lib/network/peer_sessions/peer_sessions.h"
#include "vantor_client_lib/network/peer_sessions/session_routes.h"

namespace vantor_client_lib::client::session {
namespace {

using relay_lib::errors::PeerSessionError;
namespace quic_client = relay_lib::transport::quic_client;

// The current connection of an open transport; none otherwise.
const quic::runtime::Connection* open_connection(const RelayClient* client) {
  if (!client || !client->transport || !quic_client::connection_is_open(*client->transport)) return nullptr;
  const auto& c = client->transport->connection();
  return c && c->has_state() ? &*c : nullptr;
}

}  // namespace

common::Result<std::optional<PreparedLiveSession>, PeerSessionError> prepare_live_session(
    const network::NetworkManager& manager, std::string_view identity, std::string_view peer,
    std::string_view circuit_id) {
  if (!relay_lib::crypto::asymmetric::parse_identity_bytes(peer))
    return std::unexpected(PeerSessionError{PeerSessionError::Kind::InvalidPeer});
  auto entry = manager.identities.get(identity);
  if (!entry || !entry->peer_sessions) return std::unexpected(PeerSessionError{PeerSessionError::Kind::StateUnavailable});
  auto live = entry->peer_sessions->live().current(peer);
  if (!live) return std::nullopt;
  auto hop = network::peer_sessions::resolve_first_hop(manager, circuit_id, identity);
  if (!hop) return std::unexpected(PeerSessionError{.kind = PeerSessionError::Kind::Transport, .detail = hop.error().text()});
  const auto* connection = open_connection(hop->connection.client.get());
  if (!connection) return std::unexpected(PeerSessionError{.kind = PeerSessionError::Kind::Transport, .detail = "Not connected"});
  return PreparedLiveSession{.identity = std::string(identity),
                             .peer = std::string(peer),
                             .first_hop = hop->relay_key,
                             .circuit_id = std::string(circuit_id),
                             .registry = entry->peer_sessions,
                             .session = std::move(live),
                             .connection = *connection,
                             .transport = hop->connection.client->transport};
}

common::Result<void, std::string> check_prepared_live_session(const network::NetworkManager& manager,
                                                             const PreparedLiveSession& prepared) {
  auto entry = manager.identities.get(prepared.identity);
  if (!entry || entry->peer_sessions != prepared.registry || !prepared.registry ||
      !prepared.registry->live().is_current(prepared.peer, prepared.session) ||
      !manager.circuits->circuits->contains(prepared.circuit_id))
    return std::unexpected(std::string(kPreparedNotCurrent));

  auto changed = [] { return std::unexpected(std::string(kPreparedFirstHopChanged)); };
  auto record = manager.relays->get(prepared.first_hop);
  if (!record || !record->views) return changed();
  const auto* connection = open_connection(record->client.get());
  if (!connection || !prepared.connection.has_state() || &connection->state() != &prepared.connection.state())
    return changed();
  auto view = record->views->get(prepared.identity);
  if (!view || view->registry != prepared.registry || !view->client || view->client->identity != prepared.identity)
    return changed();
  const auto* carried = open_connection(view->client.get());
  if (!carried || &carried->state() != &prepared.connection.state()) return changed();
  return {};
}

}  // namespace vantor_client_lib::client::session
