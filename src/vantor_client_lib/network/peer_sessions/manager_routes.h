// What peer-session controls need of the network manager, over the manager itself: circuits
// toward a target, route refreshes and the circuit's first hop, each a relay connection the local
// identity is authenticated on. The answers of response tasks are sent with these routes.
// Arguments of a co_await are named, not braced temporaries: g++ 12 destroys those twice.
//
//   auto routes = peer_sessions::manager_routes(manager, network::circuit_probes());
//   peer_sessions::ControlContext context{.manager = manager, .routes = routes};
//   auto sent = co_await peer_sessions::control(context, local, peer, frame, exchange);
//   peer_sessions::spawn_control_response(manager, local, entry, sender, frame, peer_sessions::reply_sender(routes));
#pragma once

#include <memory>

#include "vantor_client_lib/network/maintenance.h"
#include "vantor_client_lib/network/peer_sessions/control.h"
#include "vantor_client_lib/network/peer_sessions/response.h"
#include "vantor_client_lib/network/peer_sessions/session_routes.h"

namespace vantor_client_lib::network::peer_sessions {

// The routes hold the manager weakly: a gone manager has no route ("route identity is not
// registered") and no first hop.
std::shared_ptr<ControlRoutes> manager_routes(const std::shared_ptr<NetworkManager>& manager,
                                              std::shared_ptr<CircuitProbes> probes);

// The first hop over the identity's view: its relay identity and assignment, the circuit's
// session verified over that connection, and payloads on fresh unidirectional streams at
// priority 1.
std::shared_ptr<ControlFirstHop> relay_first_hop(const std::shared_ptr<NetworkManager>& manager, FirstHop hop);

// Response tasks' send: a Reply control over `routes`.
ResponseSender reply_sender(std::shared_ptr<ControlRoutes> routes,
                            std::shared_ptr<common::rt::Clock> clock = common::rt::Clock::steady());

}  // namespace vantor_client_lib::network::peer_sessions
