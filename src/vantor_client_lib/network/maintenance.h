// Route maintenance of the network manager: the short passes that keep the circuits and the
// in-flight messages in line with what the circuit manager knows. Each is a synchronous call on
// the caller's task (the scheduler, the retry task, peer-session control, relay notices); none
// fails, and each reports what it did as manager diagnostics ("[<instance>] ...") only when
// there is something to report.
//
//   network::refresh_identity_circuits(*manager, identity, probes);  // at most once per 100 ms
//   auto rerouted = network::sweep_pending(*manager);               // late or orphaned attempts
//   network::retry_routable(*manager);                              // queued messages due now
//   network::report_maintenance(*manager);                          // counts, then cleared
//
// Verification probes and pings run through CircuitProbes, so that a pass can be driven without
// a relay answering; `circuit_probes()` is the one that verifies over the relay connection.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/duration.h"
#include "common/instant.h"
#include "relay_lib/circuit/manager.h"
#include "vantor_client_lib/client/relay_client.h"
#include "vantor_client_lib/delivery/pending.h"
#include "vantor_client_lib/network/relay_connection.h"

namespace vantor_client_lib::network {
class DeliveryTables;
class NetworkManager;
class RelayTable;
}

namespace vantor_client_lib::network {

// A relay with an open connection whose identity is known: its client (the connection's first)
// and that client's identity snapshot.
struct LiveRelay {
  std::shared_ptr<client::RelayClient> client;
  client::relay_client::IdentitySnapshot snapshot;
};
// Relay identity text -> the live relay; for a relay reached by two connections the one stored
// under the smallest table key.
using LiveRelayMap = std::map<std::string, LiveRelay, std::less<>>;
LiveRelayMap live_relay_map(const RelayTable& manager);

// What a verification or a ping is done for: the owner's signing key and its routing entry.
struct ProbeOwner {
  std::string identity;
  std::shared_ptr<const relay_lib::crypto::asymmetric::LocalSigningKey> signing;
  relay_lib::dht::routing::RoutingEntry entry;
};

struct PingTarget {
  std::string circuit_id;
  std::string relay_key;  // the first hop's key in the snapshot
  std::shared_ptr<client::RelayClient> client;
};

struct PingBatch {
  ProbeOwner owner;
  std::vector<PingTarget> targets;  // possibly empty
  common::Duration setup_margin;
  common::Instant at;
};

class CircuitProbes {
 public:
  virtual ~CircuitProbes() = default;
  // Starts, as a task, the verification of one circuit over its first relay; a failed one adds 1
  // to the manager's probe_sequence.
  virtual void verification_probe(NetworkManager& manager, const LiveRelay& relay, std::string circuit_id,
                                  ProbeOwner owner) = 0;
  // Pings the batch's circuits, spread over time.
  virtual void ping_targets(NetworkManager& manager, PingBatch batch) = 0;
};

// Verifies over the relay connection (one run per circuit at a time; a circuit another run holds
// is left to it); the pings of a batch start one per 100 ms (network/circuits.h), as re-verifications.
std::shared_ptr<CircuitProbes> circuit_probes();

// The owner's circuits that are not draining, lead through a live relay, and either have no
// verification for the owner yet or were asked for a probe; with `retest_verified` every
// verified one as well. A circuit under verification is left to that run.
std::vector<std::string> circuits_awaiting_verification(relay_lib::circuit::CircuitManager& circuits,
                                                        std::string_view owner, const LiveRelayMap& live,
                                                        bool retest_verified);

// Nothing for an identity that is not registered or was refreshed within the last 100 ms;
// otherwise remembers it and verifies its circuits awaiting verification.
void refresh_identity_circuits(NetworkManager& manager, std::string_view identity, CircuitProbes& probes);
void verify_pending_circuits(NetworkManager& manager, const ProbeOwner& owner, const LiveRelayMap& live,
                             bool retest_verified, CircuitProbes& probes);

// Removes the circuits whose first relay has no live connection.
void prune_dead_first_hops(NetworkManager& manager);
// Reports the circuits whose acknowledgements timed out, with what becomes of their traffic.
void reverify_route(NetworkManager& manager);
// The number of circuits and of failed verifications since the last report (then cleared), the
// listener counters when not zero, and a MaintenanceReport event.
void report_maintenance(NetworkManager& manager);
// Ends the tracking of attempts whose circuit is gone (retried at once, counted and returned) or
// whose acknowledgement is late (retried with back-off); stale route evidence is dropped.
std::size_t sweep_pending(NetworkManager& manager);
// Makes the queued messages that are waiting out a back-off after outcome 1 due now when a route
// to their peer has appeared. The table is copied under its mutex, the circuit manager asked
// without it (once per sender and peer), and the entries changed under it again only where they
// are still as copied.
void retry_routable(NetworkManager& manager);
// Settles an acknowledged message: its entry and attempt removed, status 2 to its sender.
void complete_acknowledged(DeliveryTables& manager, const std::string& key,
                           const delivery::pending::PendingDelivery& record);
// Expires a message: its entry removed while its stamp still matches, the attempt its receipt
// token tracks withdrawn, status 1 to its sender.
void expire_pending(DeliveryTables& manager, const std::string& key, const delivery::pending::PendingDelivery& record);
// Records one retry attempt's outcome; true for 0 (sent).
bool finish_retry_attempt(DeliveryTables& manager, const std::string& key,
                          const delivery::pending::PendingDelivery& record, std::uint8_t outcome);

// Pings the owner's circuits that carry no live traffic now and whose first relay is in
// `connections` (relay key -> connection), as one batch; one diagnostic with both counts.
void ping_verification_pass(NetworkManager& manager, const ProbeOwner& owner,
                            const std::map<std::string, RelayConnection, std::less<>>& connections,
                            CircuitProbes& probes);

}  // namespace vantor_client_lib::network
