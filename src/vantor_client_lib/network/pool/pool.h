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

#include <boost/asio/awaitable.hpp>

namespace vantor_client_lib::network {
class NetworkManager;
}

namespace vantor_client_lib::network::pool {

// True when the relay is connected (already, by this attempt, or over another connection to the
// same relay identity); false when nothing was connected.
boost::asio::awaitable<bool> connect_relay(std::shared_ptr<NetworkManager> manager, std::string key);

// Spawns the network scheduler on the manager's runtime; returns at once.
void start_scheduler(const std::shared_ptr<NetworkManager>& manager);

}  // namespace vantor_client_lib::network::pool
