// RelayTable: the network manager's relay connection table and reconnect bookkeeping: one open
// connection per relay identity (a second one is closed as a duplicate endpoint), the relays ever
// connected, the failure records that give a relay's reconnect delay, the relays being dialled
// now and the wake-up of the relay maintenance, with the filters over the table that tell which
// relays count as live. A connection is told apart by its QUIC connection object, not by the
// keys it is stored under. It also keeps the bookkeeping of the relays' notices, and it is the
// source a prepared live session is checked against.
//
//   if (table.insert_relay_connection(endpoint, relay_identity, record)) ...
//   for (const auto& relay : table.connected_relays()) show(relay.relay);
//   if (auto delay = table.relay_retry_delay(key)) wait(*delay);
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/cache.h"
#include "common/duration.h"
#include "common/sharded_map.h"
#include "vantor_client_lib/network/identity_table.h"
#include "vantor_client_lib/network/relay_connection.h"
#include "vantor_client_lib/network/wake.h"
#include "vantor_client_lib/prepared_session_source.h"
#include "vantor_client_lib/vocabulary.h"

namespace vantor_client_lib::network {

class RelayTable : public IdentityTable, public PreparedSessionSource {
 public:
  // The tables a prepared live session is checked against (prepared_session_source.cc):
  // the identities' peer sessions, the circuits and the relay connection table.
  Registry session_registry(std::string_view identity) const override;
  std::shared_ptr<const LiveSession> current_live_session(const Registry& registry, std::string_view peer) const override;
  bool is_current_live_session(const Registry& registry, std::string_view peer,
                               const std::shared_ptr<const LiveSession>& session) const override;
  common::Result<FirstHopLink, std::string> circuit_first_hop(std::string_view circuit_id,
                                                              std::string_view identity) const override;
  bool has_circuit(std::string_view circuit_id) const override;
  std::optional<IdentityOnRelay> identity_on_relay(std::string_view relay_key, std::string_view identity) const override;

  // ---- queries ----
  std::size_t connected_relay_count() const { return connected_relays().size(); }
  // The distinct relays whose connection is open, each once, in ascending order.
  std::vector<ConnectedRelay> connected_relays() const;
  std::set<std::string> connected_relay_keys() const;
  // The first client met whose connection is open.
  std::shared_ptr<client::RelayClient> any_connected_relay() const;
  // The configured relays and the relays ever connected, each once, in byte order.
  std::vector<std::string> relay_candidates() const;
  // Relay identity -> its snapshot, over the open connections whose relay identity is known
  // (the live relays of maintenance: for two connections to one relay, the smallest key's).
  std::map<std::string, client::relay_client::IdentitySnapshot> relay_identity_snapshots() const;

  // ---- relay filters ----
  bool has_stale_relay(std::string_view relay_identity) const;
  bool relay_is_open(std::string_view relay_key) const;
  std::vector<RelayConnection> distinct_relay_connections() const;
  std::vector<ConnectedRelay> open_relay_list() const;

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
  // Forgets the path failures (a relay failure keeps its delay) and wakes the relay maintenance.
  void wake_relay_maintenance();
  // Every entry's transport closed; the entries stay.
  void close_relay_connections();
  // Removes the identity's view from every distinct relay connection.
  void forget_identity_views(std::string_view identity);
  // The clean-up after a relay connection ended: its table entries, and when no other connection
  // to that relay is open its route-graph links and the circuits that start through it.
  void relay_disconnected(const RelayDescriptor& relay, const std::vector<std::string>& identity_list,
                          const std::vector<std::string>& state_identities, bool orderly);
  // The reroute of pending deliveries after circuits went away; the manager's (it needs the
  // background tasks and the delivery tables).
  virtual void sweep_pending_deliveries() = 0;

  // ---- the fields ----
  const std::shared_ptr<common::ShardedMap<std::string, RelayConnection>> relays;
  common::ShardedSet<std::string> known_relays;
  const std::shared_ptr<common::ShardedMap<std::string, RelayFailure>> relay_backoff;
  common::ShardedSet<std::string> connecting_relays;
  const std::shared_ptr<Wake> relay_wake;
  // The (relay, identity) pairs whose identity route is being announced to that relay again.
  common::ShardedSet<std::string> restoring_routes;

  // ---- relay notices ----
  common::Cache<std::string, std::monostate> seen_relay_events;
  // The peers whose sessions a RECONNECTED notice reset within the last 10 s: one reset per peer
  // in that time, however many notices come (at most 4,096 peers; beyond, no further resets
  // until entries expire).
  common::Cache<std::string, std::monostate> recent_session_resets;
  const std::shared_ptr<common::ShardedMap<std::string, common::Instant>> peer_last_seen;
  // Held while `peer_last_seen` is written, so that its bound holds exactly.
  std::mutex peer_last_seen_mutex;
  // Relay notices (membership and relay errors) whose handling has ended, whatever came of them:
  // streams are read concurrently, so this, not their order, tells that a notice was handled.
  std::atomic<std::uint64_t> relay_notices_handled{0};

 protected:
  RelayTable(NetworkManagerConfig config, common::rt::Runtime& runtime,
             std::shared_ptr<relay_lib::transport::quic_client::Resolver> resolver,
             std::shared_ptr<common::rt::Clock> clock, std::string instance_id,
             std::shared_ptr<relay_lib::circuit::CircuitManager> circuits);
  ~RelayTable();
};

}  // namespace vantor_client_lib::network
