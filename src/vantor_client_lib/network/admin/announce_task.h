// The identity route announcement task: tries, on every wake-up of `identity_removed`, to have the
// identity's route confirmed by the connected relays, then tells the identity's handler which
// relays carry it (RouteNotice, each followed by the relay's bandwidth assignment) and ends. It
// ends at once when the identity has left `announced` (unregistered, or announced by the pool
// on a relay that connected meanwhile).
//
//   co_spawn(manager->runtime, network::admin::announce_identity_task(manager, identity), detached);
//   network::admin::reannounce(manager, identity);   // a relay forgot it: once more, one task at a time
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace vantor_client_lib::network {
class NetworkManager;
}

namespace vantor_client_lib::network::admin {

boost::asio::awaitable<void> announce_identity_task(std::shared_ptr<NetworkManager> manager, std::string identity);

// Under the registration lock: a registered identity goes back into `announced` and an
// announcement task starts for it unless one started this way still runs. False when the
// identity is not registered, such a task runs or the manager has stopped.
bool reannounce(const std::shared_ptr<NetworkManager>& manager, const std::string& identity);

}  // namespace vantor_client_lib::network::admin
