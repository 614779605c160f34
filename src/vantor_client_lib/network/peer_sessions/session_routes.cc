#include "vantor_client_lib/network/peer_sessions/session_routes.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "common/log.h"
#include "common/result.h"
#include "relay_lib/circuit/manager.h"
#include "relay_lib/circuit/route/topology.h"
#include "relay_lib/transport/quic_client/quic_client.h"
#include "vantor_client_lib/client/relay_client.h"
#include "vantor_client_lib/network/peer_sessions/control.h"
#include "vantor_client_lib/network/peer_sessions/peer_sessions.h"
#include "vantor_client_lib/network/relay_table.h"

namespace vantor_client_lib::network::peer_sessions {
namespace {
constexpr std::string_view kTarget = "vantor_client_lib::network::peer_sessions";
using RouteKind = SessionRouteError::Kind;
}  // namespace

namespace {

// The circuit's first relay, read under its record's lock into `buffer` (an identity's text fits;
// a longer name goes to `spill`): none when the circuit is unknown, draining or has no relay hop.
std::optional<std::string_view> first_relay_into(const relay_lib::circuit::CircuitManager& circuits,
                                                 std::string_view circuit_id, std::array<char, 64>& buffer,
                                                 std::string& spill) {
  std::optional<std::string_view> relay;
  circuits.circuits->with(circuit_id, [&](const relay_lib::circuit::CircuitRecord& r) {
    if (r.draining || r.path.size() < 2) return;
    const std::string& name = r.path[1].identity;
    if (name.size() <= buffer.size()) {
      std::ranges::copy(name, buffer.begin());
      relay = std::string_view(buffer.data(), name.size());
    } else {
      spill = name;
      relay = spill;
    }
  });
  return relay;
}

struct FoundHop {
  RelayConnection connection;
  IdentityView view;
};

// The open connection to `relay` and the local identity's own view on it.
common::Result<FoundHop, SessionRouteError> find_first_hop(const RelayTable& manager, std::string_view relay,
                                                           std::string_view local) {
  auto connection = manager.relays->get(relay);
  if (!connection || !connection->client || !connection->client->transport ||
      !relay_lib::transport::quic_client::connection_is_open(*connection->client->transport) || !connection->views)
    return std::unexpected(SessionRouteError{RouteKind::FirstHopDisconnected});
  auto view = connection->views->get(local);
  if (!view || !view->client) return std::unexpected(SessionRouteError{RouteKind::FirstHopDisconnected});
  if (view->client->identity != local) return std::unexpected(SessionRouteError{RouteKind::IdentityMismatch});
  return FoundHop{.connection = std::move(*connection), .view = std::move(*view)};
}

// Room for a circuit's first relay name: short names stay in the buffer, longer ones spill.
struct RelayName {
  std::array<char, 64> buffer;
  std::string spill;
};

struct CircuitHop {
  std::string_view relay;  // held by the RelayName it was found with
  FoundHop found;
};

// The first relay of `circuit_id` and the local identity's view on its connection.
common::Result<CircuitHop, SessionRouteError> find_circuit_first_hop(const RelayTable& manager,
                                                                     std::string_view circuit_id,
                                                                     std::string_view local, RelayName& name) {
  auto relay = first_relay_into(*manager.circuits, circuit_id, name.buffer, name.spill);
  if (!relay) return std::unexpected(SessionRouteError{RouteKind::FirstHopUnknown});
  auto found = find_first_hop(manager, *relay, local);
  if (!found) return std::unexpected(found.error());
  return CircuitHop{.relay = *relay, .found = std::move(*found)};
}

}  // namespace

common::Result<FirstHop, SessionRouteError> resolve_first_hop(const RelayTable& manager, std::string_view circuit_id,
                                                             std::string_view local) {
  RelayName name;
  auto hop = find_circuit_first_hop(manager, circuit_id, local, name);
  if (!hop) return std::unexpected(hop.error());
  return FirstHop{.relay_key = std::string(hop->relay),
                  .connection = std::move(hop->found.connection),
                  .view = std::move(hop->found.view)};
}

common::Result<FirstHopConnection, SessionRouteError> resolve_first_hop_connection(const RelayTable& manager,
                                                                                 std::string_view circuit_id,
                                                                                 std::string_view local) {
  RelayName name;
  auto hop = find_circuit_first_hop(manager, circuit_id, local, name);
  if (!hop) return std::unexpected(hop.error());
  return FirstHopConnection{.connection = std::move(hop->found.connection), .view = std::move(hop->found.view)};
}

common::Result<std::uint64_t, SessionRouteError> first_hop_view_id(const RelayTable& manager, std::string_view circuit_id,
                                                                  std::string_view local) {
  RelayName name;
  auto hop = find_circuit_first_hop(manager, circuit_id, local, name);
  if (!hop) return std::unexpected(hop.error());
  return hop->found.view.client->view_id;
}

void first_hops_changed(const RelayTable& table) { table.circuits->note_route_change(); }
void registrations_changed(const IdentityTable& table) { table.circuits->note_route_change(); }

namespace {

// The kept hop when it is still what the resolution would find now: the tables it was found in
// are as they were (the revision; while they are, they hold what it names), so only what changes
// in place is read again, as the resolution reads it: the connection still open, the view still
// the identity's.
std::optional<FirstHopConnection> standing_hop(const KeptFirstHop& kept, std::uint64_t revision,
                                               std::string_view circuit_id, std::string_view local) {
  if (!kept.held || kept.revision != revision || kept.circuit_id != circuit_id || kept.local != local) return std::nullopt;
  FirstHopConnection hop{.connection = {.client = kept.connection.lock(), .views = kept.views.lock(),
                                        .connect_millis = kept.connect_millis},
                         .view = {.client = kept.view.lock(), .registry = kept.registry.lock()}};
  const auto& client = hop.connection.client;
  const bool stands = client && client->transport && relay_lib::transport::quic_client::connection_is_open(*client->transport) &&
                      hop.connection.views && hop.view.client && hop.view.client->identity == local &&
                      (hop.view.registry != nullptr) == kept.had_registry;
  if (!stands) return std::nullopt;
  return hop;
}

}  // namespace

common::Result<FirstHopConnection, SessionRouteError> kept_first_hop(const RelayTable& table, KeptFirstHop& kept,
                                                                     std::string_view circuit_id, std::string_view local) {
  // Read before the tables: a write made while they are read moves it past the one kept.
  const std::uint64_t revision = table.circuits->route_revision();
  if (auto hop = standing_hop(kept, revision, circuit_id, local)) return std::move(*hop);
  kept.held = false;
  RelayName name;
  auto found = find_circuit_first_hop(table, circuit_id, local, name);
  if (!found) return std::unexpected(found.error());
  kept.circuit_id.assign(circuit_id);
  kept.local.assign(local);
  kept.relay.assign(found->relay);
  kept.revision = revision;
  kept.connection = found->found.connection.client;
  kept.views = found->found.connection.views;
  kept.connect_millis = found->found.connection.connect_millis;
  kept.view = found->found.view.client;
  kept.registry = found->found.view.registry;
  kept.had_registry = found->found.view.registry != nullptr;
  kept.held = true;
  return FirstHopConnection{.connection = std::move(found->found.connection), .view = std::move(found->found.view)};
}

common::Result<std::uint64_t, SessionRouteError> kept_first_hop_view_id(const RelayTable& table, KeptFirstHop& kept,
                                                                      std::string_view circuit_id,
                                                                      std::string_view local) {
  auto hop = kept_first_hop(table, kept, circuit_id, local);
  if (!hop) return std::unexpected(hop.error());
  return hop->view.client->view_id;
}

common::Result<void, std::string> kept_require_first_relay(const RelayTable& table, const KeptFirstHop& kept,
                                                           std::string_view circuit_id,
                                                           std::optional<std::string_view> connected) {
  // The kept relay is the circuit's first while the revision stands: its draining or removal
  // raises it.
  if (kept.held && kept.revision == table.circuits->route_revision() && kept.circuit_id == circuit_id) {
    if (connected && *connected == kept.relay) return {};
    return std::unexpected(std::string("connected relay is not the session circuit first hop"));
  }
  return require_first_relay(*table.circuits, circuit_id, connected);
}

namespace {
// The floor a session route is sized at: express, one bit, a 32-character hash.
const relay_lib::pow::difficulty::Difficulty kSessionRouteFloor{.express = true,
                                                                  .t_cost = 1,
                                                                  .m_cost = 8,
                                                                  .p_cost = 1,
                                                                  .n_bits = 1,
                                                                  .hash_len_chars = 32,
                                                                  .compression_level = 0,
                                                                  .compression_type = 0};
}  // namespace

common::Result<std::string, std::string> build_identity_route(IdentityTable& manager, std::string_view local,
                                                             std::string_view target, std::uint64_t payload_bytes) {
  auto entry = manager.identities.get(local);
  if (!entry) return std::unexpected(std::string("route identity is not registered"));
  return relay_lib::circuit::circuit_for_target(*manager.circuits, target, payload_bytes, kSessionRouteFloor,
                                                entry->identity, std::nullopt);
}

common::Result<std::string, std::string> kept_identity_route(IdentityTable& manager,
                                                            relay_lib::circuit::route::KeptRoute& kept,
                                                            std::string_view local, std::string_view target,
                                                            std::uint64_t payload_bytes) {
  if (auto circuit = relay_lib::circuit::kept_circuit(*manager.circuits, kept)) return std::move(*circuit);
  auto entry = manager.identities.get(local);
  if (!entry) return std::unexpected(std::string("route identity is not registered"));
  return relay_lib::circuit::choose_kept_circuit(*manager.circuits, kept, target, payload_bytes, kSessionRouteFloor,
                                                 entry->identity);
}

common::Duration session_setup_timeout(const ManagerContext& manager) {
  return common::Duration::from_secs(std::min<std::uint64_t>(manager.circuits->setup_margin(), 10));
}

void invalidate_peer(IdentityTable& manager, std::string_view peer) {
  std::vector<std::shared_ptr<PeerSessionEndpoint>> registries;
  manager.identities.for_each([&](const std::string& id, const IdentityEntry& e) {
    if (id != peer && e.peer_sessions) registries.push_back(e.peer_sessions);
  });
  // Both the sessions the identity set up with the peer and those the peer set up with it.
  const auto key = relay_lib::crypto::asymmetric::parse_verifying_key(peer);
  for (const auto& registry : registries) {
    if (auto removed = registry->live().remove_peer(peer); !removed)
      common::log::error(kTarget, "peer session invalidation failed", {{"error", removed.error().text()}});
    if (!key) continue;
    if (auto retired = registry->sessions().retire_owner(*key); !retired)
      common::log::error(kTarget, "peer session invalidation failed", {{"error", retired.error().text()}});
  }
}

}  // namespace vantor_client_lib::network::peer_sessions
