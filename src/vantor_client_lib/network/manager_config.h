// What a network manager is made from: its configuration (listed relays, the scheduler's period,
// the reconnect delays, the relay configuration, the engine profile), the services it is given
// beside it (pacing, the background tasks of the rest of the relay client, the clock, the
// resolver; tests put doubles in) and the interface of those background tasks.
//
//   NetworkManagerConfig config{.listed_relays = {"relay.example:443"}, .relay_config = relay_config};
//   auto manager = NetworkManager::create(config, runtime, {.tasks = pool::manager_tasks()});
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/duration.h"
#include "common/rt/clock.h"
#include "relay_lib/config/network_config.h"
#include "vantor_client_lib/application.h"
#include "vantor_client_lib/network/relay_connection.h"
#include "vantor_client_lib/vocabulary.h"

namespace relay_lib::transport::quic_client {
class Resolver;
}

namespace vantor_client_lib::network {

class NetworkManager;

struct NetworkManagerConfig {
  std::vector<std::string> listed_relays;
  common::Duration scheduler_period = common::Duration::from_secs(1);  // greater than zero
  common::Duration retry_base_delay = common::Duration::from_secs(2);
  common::Duration retry_cap_listed_path = common::Duration::from_secs(30);
  common::Duration retry_cap_path = common::Duration::from_secs(30);
  common::Duration retry_cap_relay = common::Duration::from_secs(30);
  std::uint32_t retry_grace_failures = 2;
  std::uint32_t retry_max_exponent = 16;
  std::shared_ptr<const relay_lib::config::NetworkConfig> relay_config;
  std::uint64_t target_relays = 0;
  std::shared_ptr<RelayUnderlayHook> underlay_hook;
  EngineProfile profile = EngineProfile::LiveOnly;
};

// The background tasks of other parts of the relay client that the manager starts.
class ManagerTasks {
 public:
  virtual ~ManagerTasks() = default;
  // The route announcement of one identity to the connected relays.
  virtual boost::asio::awaitable<void> announce_identity(std::shared_ptr<NetworkManager> manager, std::string identity) = 0;
  // The path liveness probe of the given connections after a network change; it clears
  // `topology_refresh_started` when it ends.
  virtual boost::asio::awaitable<void> refresh_topology(std::shared_ptr<NetworkManager> manager,
                                                        std::vector<RelayConnection> connections) = 0;
  // The reroute of the pending deliveries after circuits were taken away: the manager's sweep of
  // stale delivery attempts by default.
  virtual void sweep_pending(std::shared_ptr<NetworkManager> manager);
};

// What the manager is given beside its configuration; tests put doubles in.
struct NetworkManagerServices {
  // The identities' pacing budgets; none: the relays' assignments pace them (pacing::PacingBudgets).
  std::shared_ptr<PacingFactory> pacing = nullptr;
  // none: those tasks are not started (the pending sweep still runs); the relay client's own are
  // `pool::manager_tasks()`.
  std::shared_ptr<ManagerTasks> tasks;
  // Instants of the tables and ledgers, and the timer of the stop's wait for relay tasks.
  std::shared_ptr<common::rt::Clock> clock = common::rt::Clock::steady();
  // What turns relay host names into addresses; none: the system's resolver.
  std::shared_ptr<relay_lib::transport::quic_client::Resolver> resolver = nullptr;
};

}  // namespace vantor_client_lib::network
