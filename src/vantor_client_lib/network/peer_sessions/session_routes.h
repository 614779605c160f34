// Session routes: what the send paths and the peer-session controls ask of the network manager
// about a session circuit: its first hop over a connection the local identity is authenticated
// on, a circuit toward a target, the setup time limit, and the removal of a departed peer's
// sessions from every local identity.
//
//   auto hop = peer_sessions::resolve_first_hop(*manager, circuit_id, local);
//   if (!hop) fail(hop.error().text());   // "session circuit first hop is disconnected", ...
//   auto circuit = peer_sessions::build_identity_route(*manager, local, target, size);
//
// Lookups copy handles out of the tables; no lock is held across a call into the circuit manager.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/duration.h"
#include "common/result.h"
#include "relay_lib/errors.h"
#include "vantor_client_lib/network/relay_connection.h"

namespace relay_lib::circuit::route {
struct KeptRoute;
}  // namespace relay_lib::circuit::route

namespace vantor_client_lib::network {
class IdentityTable;
class ManagerContext;
class RelayTable;
}  // namespace vantor_client_lib::network

namespace vantor_client_lib::network::peer_sessions {

using relay_lib::errors::SessionRouteError;

// The circuit's first relay as the local identity reaches it: the table key it was found under,
// the connection record, and the identity's view on that connection.
struct FirstHop {
  std::string relay_key;
  RelayConnection connection;
  IdentityView view;
};
// The same without the relay's name, for a send that only writes over the connection.
struct FirstHopConnection {
  RelayConnection connection;
  IdentityView view;
};

// FirstHopUnknown: the circuit names no first relay; FirstHopDisconnected: that relay has no
// open connection, or the identity no view on it; IdentityMismatch: the view is another
// identity's.
common::Result<FirstHop, SessionRouteError> resolve_first_hop(const RelayTable& manager, std::string_view circuit_id,
                                                             std::string_view local);
common::Result<FirstHopConnection, SessionRouteError> resolve_first_hop_connection(const RelayTable& manager,
                                                                                 std::string_view circuit_id,
                                                                                 std::string_view local);
// The same resolution, with the same refusals, giving only the view's id: what a send checks again
// just before its write, without copying the first hop's name.
common::Result<std::uint64_t, SessionRouteError> first_hop_view_id(const RelayTable& manager, std::string_view circuit_id,
                                                                  std::string_view local);

// One sender's first hop of one circuit for one identity between its packets (kept_first_hop):
// what the last resolution found, with the circuit manager's route revision read before it and
// the circuit's first relay. The connection and the view are held weakly: a kept hop never keeps
// a connection (and its runtime's timers) alive after the table let it go.
struct KeptFirstHop {
  std::string circuit_id;
  std::string local;
  std::string relay;
  std::uint64_t revision = 0;
  std::weak_ptr<client::RelayClient> connection;
  std::weak_ptr<common::ShardedMap<std::string, IdentityView>> views;
  std::uint64_t connect_millis = 0;
  std::weak_ptr<client::RelayClient> view;
  std::weak_ptr<PeerSessionRegistry> registry;
  bool had_registry = false;  // the view named one
  bool held = false;
};

// Every writer of what a first hop is found through (the relay connection table, a connection's
// identity views) calls this once its write is done: kept first hops are then found afresh. It
// raises the circuit manager's route revision, which the circuit's draining and removal raise.
void first_hops_changed(const RelayTable& table);
// The same for every writer of the identity table: what a send kept of a registration (its
// signing key, peer sessions and upload budget) is read afresh.
void registrations_changed(const IdentityTable& table);

// resolve_first_hop_connection, and first_hop_view_id, for a sender that keeps the answer in
// `kept` (its alone) between calls: the kept connection and view while the route revision reads
// as it did before they were found, for the same circuit and identity, and while the connection is
// still open and the view still the identity's; else the resolution afresh, kept when it found a
// hop. The refusals are the full resolution's.
common::Result<FirstHopConnection, SessionRouteError> kept_first_hop(const RelayTable& table,
                                                                          KeptFirstHop& kept,
                                                                          std::string_view circuit_id,
                                                                          std::string_view local);
common::Result<std::uint64_t, SessionRouteError> kept_first_hop_view_id(const RelayTable& table, KeptFirstHop& kept,
                                                                      std::string_view circuit_id,
                                                                      std::string_view local);
// require_first_relay (control.h) answered from `kept` while it holds the circuit's first relay
// under the same revision; else the full check.
common::Result<void, std::string> kept_require_first_relay(const RelayTable& table, const KeptFirstHop& kept,
                                                           std::string_view circuit_id,
                                                           std::optional<std::string_view> connected);

// A circuit from the registered local identity toward the target, sized for `payload_bytes`,
// at the floor difficulty of a session route; "route identity is not registered", or the circuit
// manager's text.
common::Result<std::string, std::string> build_identity_route(IdentityTable& manager, std::string_view local,
                                                             std::string_view target, std::uint64_t payload_bytes);

// The same for a sender that keeps the route of one session between its packets in `kept` (its
// alone, for this local identity and target): the kept circuit while nothing it was chosen under
// has changed (relay_lib::circuit::kept_circuit), else the route built as above and kept.
common::Result<std::string, std::string> kept_identity_route(IdentityTable& manager,
                                                            relay_lib::circuit::route::KeptRoute& kept,
                                                            std::string_view local, std::string_view target,
                                                            std::uint64_t payload_bytes);

// The smaller of 10 s and the circuit manager's setup margin.
common::Duration session_setup_timeout(const ManagerContext& manager);

// Removes the peer's session from every registered identity other than the peer itself; a
// removal that fails is logged (ERROR "peer session invalidation failed") and the rest go on.
void invalidate_peer(IdentityTable& manager, std::string_view peer);

}  // namespace vantor_client_lib::network::peer_sessions
