// The mesh engine's watch on the host's network: after a change of links, addresses, routes or
// resolver files, the relay client re-checks every relay path (dead ones are reported and
// closed) and dials the relays whose network path had failed again at once.
//
//   engine->spawn(mesh::watch_network_changes(manager, clock, engine->token()));
//
// The watch is looked at once a second without waiting; a watch that cannot be opened, or ends,
// leaves a WARN and the relay client without re-checks. The manager is held weakly.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/rt/cancellation.h"
#include "common/rt/clock.h"

namespace vantor_client_lib::network {
class NetworkManager;
}

namespace mesh_vpn::mesh {

boost::asio::awaitable<void> watch_network_changes(std::weak_ptr<vantor_client_lib::network::NetworkManager> manager,
                                                   std::shared_ptr<common::rt::Clock> clock,
                                                   common::rt::CancellationToken token);

}  // namespace mesh_vpn::mesh
