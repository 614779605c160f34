// The relay connection pool: turns a relay key (an address the scheduler picked) into a
// registered, authenticated relay connection of the network manager, with every registered
// identity's route confirmed on it and its relay task started.
//
//   if (!co_await network::pool::connect_relay(manager, "relay.example:443")) { /* failed or backed off */ }
//   network::pool::start_scheduler(manager);   // dials the listed relays from now on
//
// One attempt per key at a time; a relay in back-off is not dialled; each failure is recorded for
// the relay's reconnect delay and reported, never returned. The underlay preparation and the QUIC
// connect are bounded by the configured QUIC idle time-out, the channel handshake by 15 s, all on
// the manager's clock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"

namespace vantor_client_lib::network {
class NetworkManager;
class ManagerTasks;
struct RelayConnection;
}

namespace vantor_client_lib::network::pool {

// True when the relay is connected (already, by this attempt, or over another connection to the
// same relay identity); false when nothing was connected.
boost::asio::awaitable<bool> connect_relay(std::shared_ptr<NetworkManager> manager, std::string key);

// Spawns the network scheduler on the manager's runtime; returns at once.
void start_scheduler(const std::shared_ptr<NetworkManager>& manager);

// After a network change: a path liveness probe on each connection at once (the list ends at
// the first entry without a client). A connection whose probe fails is reported ("Relay
// <address> path is dead after network change: <error>") and closed. Once all have ended,
// `topology_refresh_started` is cleared, the circuit manager's change notification signalled and
// `identity_ready` and `relay_wake` woken. The manager is held weakly and looked up per step:
// "network manager stopped" when it is gone by the end.
boost::asio::awaitable<common::Result<void, std::string>> recheck_after_network_change(
    std::weak_ptr<NetworkManager> manager, std::vector<RelayConnection> connections);

// The manager's background tasks as the relay client runs them: the identity announcement task,
// the topology refresh above and the pending-delivery sweep. Passed as the manager's `tasks`.
std::shared_ptr<ManagerTasks> manager_tasks();

}  // namespace vantor_client_lib::network::pool
