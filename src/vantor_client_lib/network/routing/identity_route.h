// A local identity announced again on one relay connection: a relay that tells this client it can
// no longer reach one of its registered identities has lost that identity's attachment, so the
// identity makes its channel handshake on that connection anew and its route is confirmed again.
//
//   routing::start_restore_identity_route(manager, connection, identity);   // detached; at most one per pair
//
// Success is silent; a failure is told as "Failed to restore identity route for {}: {}" (the
// identity's 8-byte short form, the handshake's or the confirmation's text).
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vantor_client_lib/network/relay_connection.h"

namespace vantor_client_lib::network {
class NetworkManager;
}

namespace vantor_client_lib::network::routing {

boost::asio::awaitable<void> restore_identity_route(std::shared_ptr<NetworkManager> manager, RelayConnection connection,
                                                    std::string local);

// Starts `restore_identity_route` as a task of its own on the manager's runtime, unless one for the
// same relay and identity runs already (a relay repeating its report costs one handshake at a time);
// whether it was started.
bool start_restore_identity_route(const std::shared_ptr<NetworkManager>& manager, const std::string& relay,
                                  RelayConnection connection, std::string local);

}  // namespace vantor_client_lib::network::routing
