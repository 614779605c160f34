// IdentityTable: the network manager's registered local identities (one IdentityEntry each) with
// the events channel to their handlers: what the identities' lookups, the peer sessions of an
// identity, the application's events and the diagnostics go through. Registration itself is the
// manager's (it also touches the relay and delivery tables).
//
//   if (table.is_registered(id)) table.queue(events::callbacks::event_to(handler, event));
//   table.emit_diagnostic("relay gone");   // to the handler of the smallest identity
//   auto key = table.identity_signing_key(id);
//
// The table is a sharded map read without a global lock; entries are copied out before use and
// callbacks to the application only go through the events channel.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cache.h"
#include "common/result.h"
#include "common/rt/notify.h"
#include "common/sharded_map.h"
#include "relay_lib/errors.h"
#include "vantor_client_lib/client/relay_client.h"
#include "vantor_client_lib/events/callbacks.h"
#include "vantor_client_lib/events/dispatcher.h"
#include "vantor_client_lib/events/network_events.h"
#include "vantor_client_lib/network/identity_entry.h"
#include "vantor_client_lib/network/manager_context.h"
#include "vantor_client_lib/network/relay_connection.h"
#include "vantor_client_lib/network/wake.h"

namespace relay_lib::crypto::asymmetric::session_authentication {
class LiveSession;
}

namespace vantor_client_lib::network {

using relay_lib::errors::PeerSessionError;

class IdentityTable : public ManagerContext {
 public:
  // How long a peer is remembered unseen (peer contacts, last-seen records): 7 days.
  static constexpr std::uint64_t kStalePeerSecs = 604'800;

  struct DeliveryRoute {
    std::shared_ptr<client::RelayClient> view;
    std::shared_ptr<const AccessControl> access_policy;
    std::shared_ptr<LiveReceiveSink> live_sink;
  };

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

  // ---- lookups ----
  bool is_registered(std::string_view identity) const { return identities.contains(identity); }
  std::set<std::string> registered_identity_set() const;
  // The identity's current view in `views` (made for its current registration); none otherwise.
  std::optional<client::RelayClient> identity_view(std::string_view identity,
                                                   const common::ShardedMap<std::string, IdentityView>& views) const;
  // Whether there is one, without a copy of it (asked for every received packet).
  bool has_identity_view(std::string_view identity, const common::ShardedMap<std::string, IdentityView>& views) const;
  // The same for a registration the caller has just read (its entry's `peer_sessions`), which is
  // then not looked up again.
  static bool has_view_for(std::string_view identity, const std::shared_ptr<PeerSessionRegistry>& registry,
                           const common::ShardedMap<std::string, IdentityView>& views);
  std::optional<DeliveryRoute> identity_delivery_route(std::string_view identity,
                                                       const common::ShardedMap<std::string, IdentityView>& views) const;
  // One registered identity (the first met) with its signing key.
  std::optional<std::pair<std::string, std::shared_ptr<const LocalSigningKey>>> any_registered_identity() const;
  std::shared_ptr<const LocalSigningKey> identity_signing_key(std::string_view identity) const;
  std::shared_ptr<PeerSessionRegistry> identity_peer_sessions(std::string_view identity) const;
  // The identity's current, usable session with `peer` (null when there is none), or
  // StateUnavailable when the identity is not registered.
  common::Result<std::shared_ptr<const relay_lib::crypto::asymmetric::session_authentication::LiveSession>, PeerSessionError>
  peer_session(std::string_view identity, std::string_view peer) const;
  common::Result<bool, PeerSessionError> drop_peer_session(std::string_view identity, std::string_view peer);
  std::optional<std::pair<std::uint64_t, std::uint64_t>> upload_pacing_snapshot(std::string_view identity) const;
  // The identity's effective upload rate in bytes per second under its relays' bandwidth
  // assignments; none while no relay assigns one (or the identity is not registered).
  std::optional<std::uint64_t> upload_rate(std::string_view identity) const;
  void record_peer_contact(std::string_view identity, std::string_view peer);
  // Tells the identity's handler the assignment in force on `client` (nothing when none is, or
  // the identity is not registered).
  common::Result<void, std::string> raise_bandwidth_event(std::string_view identity, const client::RelayClient& client);

  // ---- the fields ----
  common::ShardedMap<std::string, IdentityEntry> identities;
  // When each (local identity, peer) pair last exchanged a peer-session control that needed no
  // answer, keyed "<identity> <peer>": at most 4,096 pairs, each kept a week.
  common::Cache<std::string, common::Instant> peer_contacts;
  const std::shared_ptr<Wake> identity_ready;
  const std::shared_ptr<common::rt::Notify> identity_removed;
  // Serialises registration, unregistration and the confirmation of an identity's route.
  std::mutex registration_lock;
  // The registered identities still to be announced to the relays.
  common::ShardedSet<std::string> announced;
  // The identities whose re-announcement task runs now (one per identity at a time).
  common::ShardedSet<std::string> announcing;

 protected:
  IdentityTable(NetworkManagerConfig config, common::rt::Runtime& runtime,
                std::shared_ptr<relay_lib::transport::quic_client::Resolver> resolver,
                std::shared_ptr<common::rt::Clock> clock, std::string instance_id,
                std::shared_ptr<relay_lib::circuit::CircuitManager> circuits);
  ~IdentityTable();

  events::EventsQueue events_;
};

}  // namespace vantor_client_lib::network
