// The network manager's side of the tables a prepared live session is checked against.
#include "common/result.h"
#include "relay_lib/circuit/manager.h"
#include "vantor_client_lib/client/relay_client.h"
#include "vantor_client_lib/network/peer_sessions/peer_sessions.h"
#include "vantor_client_lib/network/peer_sessions/session_routes.h"
#include "vantor_client_lib/network/relay_table.h"

namespace vantor_client_lib {

// A null registry, as session_registry gives for an unregistered identity, makes this a no-op.
void PreparedSessionSource::touch(const Registry& registry, std::string_view peer) {
  if (registry) registry->touch(peer);
}

}  // namespace vantor_client_lib

namespace vantor_client_lib::network {
namespace {

std::optional<PreparedSessionSource::ClientLink> link_of(const std::shared_ptr<client::RelayClient>& client) {
  if (!client) return std::nullopt;
  return PreparedSessionSource::ClientLink{
      .identity = client->identity, .transport = client->transport, .view_id = client->view_id};
}

}  // namespace

// An unregistered identity gives null instead of an error. The two live-session lookups below
// accept that null and answer as if the peer had no session: null from the first, false from the
// second.
PreparedSessionSource::Registry RelayTable::session_registry(std::string_view identity) const {
  auto entry = identities.get(identity);
  return entry ? entry->peer_sessions : nullptr;
}

std::shared_ptr<const PreparedSessionSource::LiveSession> RelayTable::current_live_session(
    const Registry& registry, std::string_view peer) const {
  return registry ? registry->live().current(peer) : nullptr;
}

bool RelayTable::is_current_live_session(const Registry& registry, std::string_view peer,
                                         const std::shared_ptr<const LiveSession>& session) const {
  return registry && registry->live().is_current(peer, session);
}

common::Result<PreparedSessionSource::FirstHopLink, std::string> RelayTable::circuit_first_hop(
    std::string_view circuit_id, std::string_view identity) const {
  auto hop = peer_sessions::resolve_first_hop(*this, circuit_id, identity);
  if (!hop) return std::unexpected(hop.error().text());
  // The link is built from the connection's client, not from the client in the identity's view,
  // which the resolution also found but this result leaves out. The typed refusal is reduced to
  // its text above.
  return FirstHopLink{.relay_key = std::move(hop->relay_key), .client = link_of(hop->connection.client)};
}

bool RelayTable::has_circuit(std::string_view circuit_id) const { return circuits->circuits->contains(circuit_id); }

std::optional<PreparedSessionSource::IdentityOnRelay> RelayTable::identity_on_relay(std::string_view relay_key,
                                                                                    std::string_view identity) const {
  auto record = relays->get(relay_key);
  // Nothing is returned only when the relay has no entry or its entry has no view table. A relay
  // in the table without a view for this identity still gives a result with its connection link;
  // the view fields are then not filled in, so a caller has to look at `has_view` before using
  // them.
  if (!record || !record->views) return std::nullopt;
  IdentityOnRelay on_relay{.connection = link_of(record->client)};
  if (auto view = record->views->get(identity)) {
    on_relay.has_view = true;
    on_relay.view_registry = view->registry;
    on_relay.view_client = link_of(view->client);
  }
  return on_relay;
}

}  // namespace vantor_client_lib::network
