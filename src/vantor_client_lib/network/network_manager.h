// NetworkManager: the relay client's central object, one per VPN run, shared by every task of
// the relay client. It holds the relay connection table, the shared circuit manager, the
// registry of local identities, the events channel to the application, the bounded bookkeeping
// tables (stream state, receive deduplication, pending deliveries, attempt ledgers) and the
// background task sets, and it stops them in order.
//
//   auto manager = NetworkManager::create(config, runtime, services);
//   manager->set_hop_range(1, 1);
//   auto id = manager->register_identity(signing_key, handler);
//   manager->announce_identity(id);
//   ... manager->connected_relay_count() ...
//   manager->unregister_identity(id);
//   co_await manager->shutdown();
//
// Tables are sharded maps read without a global lock; no shard lock is held across a wait, and
// handles are copied out of an entry before they are used. Callbacks to the application only go
// through the events channel. `registration_lock` serialises registration and unregistration.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/cache.h"
#include "common/duration.h"
#include "common/instant.h"
#include "common/result.h"
#include "common/rt/cancellation.h"
#include "common/rt/clock.h"
#include "common/rt/notify.h"
#include "common/rt/semaphore.h"
#include "common/rt/task_set.h"
#include "common/rt/task_tracker.h"
#include "common/rt/watch.h"
#include "common/sharded_map.h"
#include "relay_lib/access_control.h"
#include "relay_lib/circuit/attempt_ledger.h"
#include "relay_lib/config/network_config.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "relay_lib/errors.h"
#include "vantor_client_lib/client/relay_client.h"
#include "vantor_client_lib/delivery/pending.h"
#include "vantor_client_lib/events/callbacks.h"
#include "vantor_client_lib/events/dispatcher.h"
#include "vantor_client_lib/events/network_events.h"
#include "vantor_client_lib/network/ack_state.h"
#include "vantor_client_lib/application.h"
#include "vantor_client_lib/network/dedup_ledger.h"
#include "vantor_client_lib/network/stream_state.h"
#include "vantor_client_lib/prepared_session_source.h"
#include "vantor_client_lib/vocabulary.h"

namespace relay_lib::crypto::asymmetric::session_authentication {
class LiveSession;
}
namespace common::rt {
class Runtime;
}
namespace relay_lib::circuit {
class CircuitManager;
}
namespace relay_lib::transport::quic_client {
class Resolver;
}
namespace vantor_client_lib::client {
struct RelayClient;
}
namespace vantor_client_lib::network::peer_sessions {
class PeerSessionEndpoint;
}

namespace vantor_client_lib::network {

using relay_lib::access_control::AccessControl;
using relay_lib::crypto::asymmetric::LocalSigningKey;
using relay_lib::errors::PeerSessionError;
using PeerSessionRegistry = peer_sessions::PeerSessionEndpoint;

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

// An identity's view on one relay connection, with the peer-session registry of the
// registration it was made for (compared as the same object).
struct IdentityView {
  std::shared_ptr<client::RelayClient> client{};
  std::shared_ptr<PeerSessionRegistry> registry{};
};

// The value of the relay connection table; every key of one connection maps to a copy.
struct RelayConnection {
  std::shared_ptr<client::RelayClient> client;
  std::shared_ptr<common::ShardedMap<std::string, IdentityView>> views{};
  std::uint64_t connect_millis = 0;
};

class NetworkManager;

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

struct RelayFailure {
  common::Instant last_failure{};
  std::uint32_t failures = 0;
  RelayFailureKind kind = RelayFailureKind::Path;
};

struct IdentityEntry {
  std::shared_ptr<const LocalSigningKey> identity{};
  std::shared_ptr<PeerSessionRegistry> peer_sessions{};
  std::shared_ptr<DownloadPacing> download_pacing{};
  std::shared_ptr<UploadPacing> upload_pacing{};
  std::shared_ptr<common::rt::Watch<bool>> active{};  // true while this is the current registration
  std::shared_ptr<events::NetworkEvents> handler{};
  std::shared_ptr<const AccessControl> access_policy{};
  std::shared_ptr<LiveReceiveSink> live_sink{};
};

// A notification that counts how often it was raised.
struct Wake {
  common::rt::Notify notify;
  std::atomic<std::uint64_t> notifications{0};
  void notify_one() {
    notifications.fetch_add(1, std::memory_order_relaxed);
    notify.notify_one();
  }
};

// A failed attempt to connect a relay, with the kind it counts as for the reconnect delay.
struct ConnectError {
  std::string text;
  RelayFailureKind kind = RelayFailureKind::Path;
};

// The relay connection that ended, as its relay task knows it.
struct RelayDescriptor {
  std::string key;
  std::optional<std::string> alias;
  std::optional<std::string> relay_identity;
  // The connection's transport (what tells its table entries apart) and its pacing budget.
  std::shared_ptr<relay_lib::transport::quic_client::QuicClient> transport;
  std::uint64_t budget_id = 0;
};

struct ConnectedRelay {
  std::string relay;
  std::uint64_t connect_millis = 0;
  friend auto operator<=>(const ConnectedRelay&, const ConnectedRelay&) = default;
};

struct CircuitSummary {
  std::uint64_t hops = 0;
  std::uint64_t emitted_blocks = 0;
  std::optional<std::uint64_t> round_trip_micros;
  friend auto operator<=>(const CircuitSummary&, const CircuitSummary&) = default;
};

class NetworkManager : public std::enable_shared_from_this<NetworkManager>, public PreparedSessionSource {
 public:
  struct DeliveryRoute {
    std::shared_ptr<client::RelayClient> view;
    std::shared_ptr<const AccessControl> access_policy;
    std::shared_ptr<LiveReceiveSink> live_sink;
  };

 public:
  static constexpr std::uint64_t kStalePeerSecs = 604'800;
  static constexpr common::Duration kRelayTaskGrace = common::Duration::from_secs(2);

  static std::shared_ptr<NetworkManager> create(NetworkManagerConfig config, common::rt::Runtime& runtime,
                                                NetworkManagerServices services);
  // The teardown when the last handle goes: relay connections closed, then the relay tasks, the
  // stream state, the control tasks, the acknowledgement tasks and the circuit manager's tasks.
  ~NetworkManager();
  NetworkManager(const NetworkManager&) = delete;
  NetworkManager& operator=(const NetworkManager&) = delete;

  // The tables a prepared live session is checked against (prepared_session_source.cc).
  Registry session_registry(std::string_view identity) const override;
  std::shared_ptr<const LiveSession> current_live_session(const Registry& registry, std::string_view peer) const override;
  bool is_current_live_session(const Registry& registry, std::string_view peer,
                               const std::shared_ptr<const LiveSession>& session) const override;
  common::Result<FirstHopLink, std::string> circuit_first_hop(std::string_view circuit_id,
                                                              std::string_view identity) const override;
  bool has_circuit(std::string_view circuit_id) const override;
  std::optional<IdentityOnRelay> identity_on_relay(std::string_view relay_key, std::string_view identity) const override;

  common::Instant now() const { return common::Instant(clock_->now()); }
  // The clock of the tables, the pool's deadlines and the scheduler's period.
  const std::shared_ptr<common::rt::Clock>& clock() const { return clock_; }

  // ---- queries and lifecycle ----
  std::size_t connected_relay_count() const { return connected_relays().size(); }
  // The distinct relays whose connection is open, each once, in ascending order.
  std::vector<ConnectedRelay> connected_relays() const;
  void set_hop_range(std::uint64_t min, std::uint64_t max);
  std::vector<CircuitSummary> circuit_summaries() const;
  void stop_tasks();
  // Forgets the peers unseen for more than 7 days; one diagnostic with their number.
  void expire_stale_peers();
  // Every entry's transport closed; the entries stay.
  void close_relay_connections();
  // The stop after the application's identity is unregistered: `stopping` set, the relay
  // connections closed, the control, acknowledgement and circuit tasks aborted, the relay tasks
  // given 2 s to end (the rest aborted and collected), `shutdown` cancelled, then `tracked_tasks`
  // closed and waited on, without a deadline, until the last has ended.
  boost::asio::awaitable<void> shutdown_tasks();

  // ---- events and diagnostics ----
  // On the events lane: never dropped for diagnostics.
  bool queue(events::Callback callback) { return events_.enqueue(std::move(callback)); }
  // To the handler of the registered identity with the smallest text, on the diagnostics lane
  // (dropped first, and counted, when the application falls behind); dropped when none.
  void emit_diagnostic(std::string text);
  void broadcast_event(events::NetworkEvent event);
  // The identity's handler (none when not registered); for an empty text, every handler.
  std::vector<std::shared_ptr<events::NetworkEvents>> handlers_for(std::string_view identity) const;
  const std::shared_ptr<events::EventsStatistics>& listener_counters() const { return events_.statistics(); }

  // ---- identity registry ----
  std::string register_identity(std::shared_ptr<const LocalSigningKey> identity,
                                std::shared_ptr<events::NetworkEvents> handler);
  bool set_live_sink(std::string_view identity, std::shared_ptr<LiveReceiveSink> sink,
                     std::shared_ptr<const AccessControl> policy);
  bool set_access_policy(std::string_view identity, std::shared_ptr<const AccessControl> policy);
  void announce_identity(std::string identity);
  void unregister_identity(std::string_view identity);
  // The identity's current, usable session with `peer` (null when there is none), or
  // StateUnavailable when the identity is not registered.
  common::Result<std::shared_ptr<const relay_lib::crypto::asymmetric::session_authentication::LiveSession>, PeerSessionError>
  peer_session(std::string_view identity, std::string_view peer) const;
  common::Result<bool, PeerSessionError> drop_peer_session(std::string_view identity, std::string_view peer);
  std::optional<std::pair<std::uint64_t, std::uint64_t>> upload_pacing_snapshot(std::string_view identity) const;
  void record_peer_contact(std::string_view identity, std::string_view peer);
  void wake_relay_maintenance();
  void refresh_relay_topology();
  bool is_registered(std::string_view identity) const { return identities.contains(identity); }
  // Removes the identity's view from every distinct relay connection.
  void forget_identity_views(std::string_view identity);
  // The identity's current view in `views` (made for its current registration); none otherwise.
  std::optional<client::RelayClient> identity_view(std::string_view identity,
                                                   const common::ShardedMap<std::string, IdentityView>& views) const;
  std::optional<DeliveryRoute> identity_delivery_route(std::string_view identity,
                                                       const common::ShardedMap<std::string, IdentityView>& views) const;
  // One registered identity (the first met) with its signing key.
  std::optional<std::pair<std::string, std::shared_ptr<const LocalSigningKey>>> any_registered_identity() const;
  std::shared_ptr<const LocalSigningKey> identity_signing_key(std::string_view identity) const;
  std::shared_ptr<PeerSessionRegistry> identity_peer_sessions(std::string_view identity) const;
  // The first client met whose connection is open.
  std::shared_ptr<client::RelayClient> any_connected_relay() const;
  // Relay identity -> its snapshot, over the open connections whose relay identity is known
  // (the live relays of maintenance: for two connections to one relay, the smallest key's).
  std::map<std::string, client::relay_client::IdentitySnapshot> relay_identity_snapshots() const;

  // ---- relay connections ----
  // Tells the identity's handler the assignment in force on `client` (nothing when none is, or
  // the identity is not registered).
  common::Result<void, std::string> raise_bandwidth_event(std::string_view identity, const client::RelayClient& client);
  // The runtime the manager was made on: its blocking pool mines and checks handshakes.
  common::rt::Runtime& blocking_runtime() const { return *runtime_owner_; }
  relay_lib::transport::quic_client::Resolver& resolver() const { return *resolver_; }

  // ---- relay connection table and reconnect bookkeeping ----
  // Stores `record` under the relay identity, unless another open connection to that relay is
  // there: then the duplicate is reported, the open one is stored under `endpoint` as well and
  // the answer is false (the caller closes the duplicate).
  bool insert_relay_connection(std::string_view endpoint, const std::string& relay_identity, RelayConnection record);
  // The links identity <-> relay in the route graph, with the relay's address.
  void link_identity_via_relay(std::string_view endpoint, std::string_view relay_identity, std::string_view identity,
                               const client::RelayClient& client, std::uint64_t parameter);
  std::uint32_t record_relay_failure(std::string_view relay, RelayFailureKind kind);
  void report_connect_failure(std::string_view relay, const ConnectError& error);
  // What is left of the relay's reconnect delay; none when it may be dialled now.
  std::optional<common::Duration> relay_retry_delay(std::string_view relay) const;
  // The clean-up after a relay connection ended: its table entries, and when no other connection
  // to that relay is open its route-graph links and the circuits that start through it.
  void relay_disconnected(const RelayDescriptor& relay, const std::vector<std::string>& identity_list,
                          const std::vector<std::string>& state_identities, bool orderly);
  std::set<std::string> connected_relay_keys() const;
  // The scheduler that dials the listed relays (network/pool/pool.h).
  void start_scheduler();
  // The reroute of pending deliveries after circuits went away.
  void sweep_pending_deliveries();
  std::set<std::string> registered_identity_set() const;

  // ---- relay filters ----
  bool has_stale_relay(std::string_view relay_identity) const;
  bool relay_is_open(std::string_view relay_key) const;
  std::vector<RelayConnection> distinct_relay_connections() const;
  std::vector<ConnectedRelay> open_relay_list() const;

  // ---- pending deliveries ----
  // The registered identities with their handlers: those with pending messages first, each
  // group in byte order.
  std::vector<std::pair<std::string, std::shared_ptr<events::NetworkEvents>>> identities_by_pending() const;
  // The configured relays and the relays ever connected, each once, in byte order.
  std::vector<std::string> relay_candidates() const;

  // ---- the fields ----
  const boost::asio::any_io_executor runtime;
  common::Cache<std::string, std::monostate> seen_relay_events;
  common::Cache<std::string, std::monostate> recent_route_refreshes;
  // The peers whose sessions a RECONNECTED notice reset within the last 10 s: one reset per peer
  // in that time, however many notices come (at most 4,096 peers; beyond, no further resets
  // until entries expire).
  common::Cache<std::string, std::monostate> recent_session_resets;
  // When each (local identity, peer) pair last exchanged a peer-session control that needed no
  // answer, keyed "<identity> <peer>": at most 4,096 pairs, each kept a week.
  common::Cache<std::string, common::Instant> peer_contacts;
  const std::string instance_id;
  const NetworkManagerConfig config;  // without the relay configuration
  const std::shared_ptr<relay_lib::circuit::CircuitManager> circuits;
  relay_lib::circuit::attempt_ledger::AttemptLedger<relay_lib::circuit::attempt_ledger::Token> attempt_ledger;
  relay_lib::circuit::attempt_ledger::AttemptLedger<relay_lib::circuit::attempt_ledger::IdentityPair> evidence_ledger;
  const std::shared_ptr<common::ShardedMap<std::string, RelayConnection>> relays;
  common::ShardedMap<std::string, IdentityEntry> identities;
  common::ShardedSet<std::string> announced;
  common::ShardedSet<std::string> known_relays;
  const std::shared_ptr<common::ShardedMap<std::string, common::Instant>> peer_last_seen;
  const std::shared_ptr<common::ShardedMap<std::string, RelayFailure>> relay_backoff;
  const std::shared_ptr<StreamState> stream_state;
  AckState ack;
  const std::shared_ptr<std::atomic<std::uint64_t>> probe_sequence;
  const std::shared_ptr<const relay_lib::config::NetworkConfig> relay_config;
  const std::shared_ptr<const AccessControl> access_control;
  const std::shared_ptr<common::rt::Semaphore> control_permits;
  const std::shared_ptr<Wake> relay_wake;
  const std::shared_ptr<Wake> identity_ready;
  const std::shared_ptr<common::rt::Notify> identity_removed;
  common::ShardedSet<std::string> connecting_relays;
  const std::shared_ptr<common::rt::Watch<bool>> stopping;
  const common::rt::CancellationToken shutdown;
  delivery::pending::PendingDeliveries pending_deliveries;
  const std::shared_ptr<DedupLedger> dedup_ledger;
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
  std::mutex registration_lock;
  // The identities whose re-announcement task runs now (one per identity at a time).
  common::ShardedSet<std::string> announcing;
  // The (relay, identity) pairs whose identity route is being announced to that relay again.
  common::ShardedSet<std::string> restoring_routes;
  // Held while `peer_last_seen` is written, so that its bound holds exactly.
  std::mutex peer_last_seen_mutex;
  std::atomic<bool> topology_refresh_started{false};
  // Relay notices (membership and relay errors) whose handling has ended, whatever came of them:
  // streams are read concurrently, so this, not their order, tells that a notice was handled.
  std::atomic<std::uint64_t> relay_notices_handled{0};

 private:
  struct KeyPair {
    std::array<std::uint8_t, 32> secret{};
    std::array<std::uint8_t, 32> public_key{};
  };
  NetworkManager(NetworkManagerConfig config, common::rt::Runtime& runtime, NetworkManagerServices services,
                 std::string instance_id, std::shared_ptr<relay_lib::circuit::CircuitManager> circuits, KeyPair keys);
  void spawn_tracked(boost::asio::awaitable<void> task);

  common::rt::Runtime* runtime_owner_;
  std::shared_ptr<relay_lib::transport::quic_client::Resolver> resolver_;
  std::shared_ptr<common::rt::Clock> clock_;
  std::shared_ptr<PacingFactory> pacing_;
  std::shared_ptr<ManagerTasks> tasks_;
  KeyPair keys_;
  events::EventsQueue events_;
};

}  // namespace vantor_client_lib::network
