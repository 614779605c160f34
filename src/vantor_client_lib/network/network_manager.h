// NetworkManager: the relay client's central object, one per VPN run, shared by every task of
// the relay client. It is made of parts, each in its own header, one above the other:
//   ManagerContext   (manager_context.h)  executor, clock, resolver, configuration, circuits, stop signals
//   IdentityTable    (identity_table.h)   the registered identities and the events channel to them
//   RelayTable       (relay_table.h)      the relay connection table and reconnect bookkeeping
//   DeliveryTables   (delivery_tables.h)  attempt and evidence ledgers, pending deliveries, dedup, acks
// and adds what needs all of them: registration, the peer-session control and relay task sets,
// the tracked background tasks, the scheduler, the reroute of pending deliveries and the stop,
// in order. Code that needs only a lower part takes that part (a `NetworkManager&` converts to
// it); code that holds the manager only to hand it on reaches the parts through tables_of().
//
//   auto manager = NetworkManager::create(config, runtime, services);
//   manager->set_hop_range(1, 1);
//   auto id = manager->register_identity(signing_key, handler);
//   manager->announce_identity(id);
//   ... manager->connected_relay_count() ...
//   manager->unregister_identity(id);
//   co_await manager->shutdown_tasks();
//
// Tables are sharded maps read without a global lock; no shard lock is held across a wait, and
// handles are copied out of an entry before they are used. Callbacks to the application only go
// through the events channel. `registration_lock` serialises registration and unregistration.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/cache.h"
#include "common/duration.h"
#include "common/instant.h"
#include "common/result.h"
#include "common/rt/semaphore.h"
#include "common/rt/task_set.h"
#include "common/rt/task_tracker.h"
#include "common/sharded_map.h"
#include "vantor_client_lib/client/relay_client.h"
#include "vantor_client_lib/network/circuit_summary.h"
#include "vantor_client_lib/network/delivery_tables.h"
#include "vantor_client_lib/network/manager_config.h"

namespace common::rt {
class Runtime;
}
namespace relay_lib::circuit {
class CircuitManager;
}

namespace vantor_client_lib::network {

class NetworkManager : public std::enable_shared_from_this<NetworkManager>, public DeliveryTables {
 public:
  static constexpr common::Duration kRelayTaskGrace = common::Duration::from_secs(2);

  static std::shared_ptr<NetworkManager> create(NetworkManagerConfig config, common::rt::Runtime& runtime,
                                                NetworkManagerServices services);
  // The teardown when the last handle goes: relay connections closed, then the relay tasks, the
  // stream state, the control tasks, the acknowledgement tasks and the circuit manager's tasks.
  ~NetworkManager();
  NetworkManager(const NetworkManager&) = delete;
  NetworkManager& operator=(const NetworkManager&) = delete;

  // ---- queries and lifecycle ----
  void set_hop_range(std::uint64_t min, std::uint64_t max);
  std::vector<CircuitSummary> circuit_summaries() const;
  void stop_tasks();
  // Forgets the peers unseen for more than 7 days; one diagnostic with their number.
  void expire_stale_peers();
  // The stop after the application's identity is unregistered: `stopping` set, the relay
  // connections closed, the control, acknowledgement and circuit tasks aborted, the relay tasks
  // given 2 s to end (the rest aborted and collected), `shutdown` cancelled, then `tracked_tasks`
  // closed and waited on, without a deadline, until the last has ended.
  boost::asio::awaitable<void> shutdown_tasks();

  // ---- identity registration ----
  std::string register_identity(std::shared_ptr<const LocalSigningKey> identity,
                                std::shared_ptr<events::NetworkEvents> handler);
  bool set_live_sink(std::string_view identity, std::shared_ptr<LiveReceiveSink> sink,
                     std::shared_ptr<const AccessControl> policy);
  bool set_access_policy(std::string_view identity, std::shared_ptr<const AccessControl> policy);
  void announce_identity(std::string identity);
  void unregister_identity(std::string_view identity);
  void refresh_relay_topology();

  // ---- relay connections ----
  // The scheduler that dials the listed relays (network/pool/pool.h).
  void start_scheduler();
  // The reroute of pending deliveries after circuits went away: the background tasks' sweep, or
  // the manager's own when there are none.
  void sweep_pending_deliveries() override;

  // ---- the fields ----
  common::Cache<std::string, std::monostate> recent_route_refreshes;
  const std::shared_ptr<std::atomic<std::uint64_t>> probe_sequence;
  const std::shared_ptr<common::rt::Semaphore> control_permits;
  struct Tasks {
    explicit Tasks(const boost::asio::any_io_executor& executor) : set(std::make_unique<common::rt::TaskSet<void>>(executor)) {}
    std::mutex mutex;
    std::unique_ptr<common::rt::TaskSet<void>> set;
  };
  Tasks control_tasks;
  Tasks relay_tasks;
  // The manager's own background tasks (identity announcements, topology refreshes): never
  // aborted, they end once the stop has taken away what they work for, and the stop waits for them.
  common::rt::TaskTracker tracked_tasks;
  std::atomic<bool> topology_refresh_started{false};

 private:
  struct KeyPair {
    std::array<std::uint8_t, 32> secret{};
    std::array<std::uint8_t, 32> public_key{};
  };
  NetworkManager(NetworkManagerConfig config, common::rt::Runtime& runtime, NetworkManagerServices services,
                 std::string instance_id, std::shared_ptr<relay_lib::circuit::CircuitManager> circuits, KeyPair keys);
  void spawn_tracked(boost::asio::awaitable<void> task);

  std::shared_ptr<PacingFactory> pacing_;
  std::shared_ptr<ManagerTasks> tasks_;
  KeyPair keys_;
};

}  // namespace vantor_client_lib::network
