// The network scheduler, in its least form: it dials every listed relay that is neither connected,
// nor being dialled, nor in its reconnect delay, once at the start, on each `relay_wake` and at
// every scheduler period. Each dial runs as its own task with its two diagnostics.
//
//   asio::co_spawn(manager->runtime, network::scheduler::run(manager, manager->relay_config), asio::detached);
//
// It holds the manager weakly and ends when the manager is gone or stopping.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "relay_lib/config/network_config.h"

namespace vantor_client_lib::network {
class NetworkManager;
}

namespace vantor_client_lib::network::scheduler {

boost::asio::awaitable<void> run(std::weak_ptr<NetworkManager> manager,
                                 std::shared_ptr<const relay_lib::config::NetworkConfig> relay_config);

// One round: a connect task for every listed relay due now. The number of tasks started.
std::size_t dial_due_relays(const std::shared_ptr<NetworkManager>& manager);

}  // namespace vantor_client_lib::network::scheduler
