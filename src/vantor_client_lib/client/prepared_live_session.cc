#include "vantor_client_lib/client/prepared_live_session.h"

#include "common/result.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "relay_lib/transport/quic_client/quic_client.h"

namespace vantor_client_lib::client::session {
namespace {

using relay_lib::errors::PeerSessionError;
namespace quic_client = relay_lib::transport::quic_client;

// The current connection of an open transport; none otherwise.
const quic::runtime::Connection* open_connection(const PreparedSessionSource::Transport& transport) {
  if (!transport || !quic_client::connection_is_open(*transport)) return nullptr;
  const auto& c = transport->connection();
  return c && c->has_state() ? &*c : nullptr;
}

const quic::runtime::Connection* open_connection(const std::optional<PreparedSessionSource::ClientLink>& client) {
  return client ? open_connection(client->transport) : nullptr;
}

}  // namespace

common::Result<std::optional<PreparedLiveSession>, PeerSessionError> prepare_live_session(
    const PreparedSessionSource& manager, std::string_view identity, std::string_view peer,
    std::string_view circuit_id) {
  if (!relay_lib::crypto::asymmetric::parse_identity_bytes(peer))
    return std::unexpected(PeerSessionError{PeerSessionError::Kind::InvalidPeer});
  auto registry = manager.session_registry(identity);
  if (!registry) return std::unexpected(PeerSessionError{PeerSessionError::Kind::StateUnavailable});
  auto live = manager.current_live_session(registry, peer);
  if (!live) return std::nullopt;
  auto hop = manager.circuit_first_hop(circuit_id, identity);
  if (!hop) return std::unexpected(PeerSessionError{.kind = PeerSessionError::Kind::Transport, .detail = hop.error()});
  const auto* connection = open_connection(hop->client);
  if (!connection) return std::unexpected(PeerSessionError{.kind = PeerSessionError::Kind::Transport, .detail = "Not connected"});
  return PreparedLiveSession{.identity = std::string(identity),
                             .peer = std::string(peer),
                             .first_hop = hop->relay_key,
                             .circuit_id = std::string(circuit_id),
                             .registry = std::move(registry),
                             .session = std::move(live),
                             .connection = *connection,
                             .transport = hop->client->transport};
}

common::Result<void, std::string> check_prepared_live_session(const PreparedSessionSource& manager,
                                                             const PreparedLiveSession& prepared) {
  auto registry = manager.session_registry(prepared.identity);
  if (!registry || registry != prepared.registry ||
      !manager.is_current_live_session(prepared.registry, prepared.peer, prepared.session) ||
      !manager.has_circuit(prepared.circuit_id))
    return std::unexpected(std::string(kPreparedNotCurrent));

  auto changed = [] { return std::unexpected(std::string(kPreparedFirstHopChanged)); };
  auto relay = manager.identity_on_relay(prepared.first_hop, prepared.identity);
  if (!relay) return changed();
  const auto* connection = open_connection(relay->connection);
  if (!connection || !prepared.connection.has_state() || &connection->state() != &prepared.connection.state())
    return changed();
  if (!relay->has_view || relay->view_registry != prepared.registry || !relay->view_client ||
      relay->view_client->identity != prepared.identity)
    return changed();
  const auto* carried = open_connection(relay->view_client);
  if (!carried || &carried->state() != &prepared.connection.state()) return changed();
  return {};
}

}  // namespace vantor_client_lib::client::session
