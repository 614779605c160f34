#include "vantor_client_lib/network/maintenance.h"

#include <algorithm>
#include <set>


#include <fmt/format.h>

#include "common/rt/task_set.h"
#include "relay_lib/circuit/health.h"
#include "relay_lib/circuit/session_verification.h"
#include "relay_lib/circuit/storage.h"
#include "relay_lib/circuit/verification.h"
#include "relay_lib/transport/quic_client/quic_client.h"
#include "relay_lib/transport/setup_relay.h"
#include "vantor_client_lib/events/callbacks.h"
#include "vantor_client_lib/network/application_messages.h"
#include "vantor_client_lib/network/circuits.h"
#include "vantor_client_lib/network/network_manager.h"

namespace vantor_client_lib::network {
namespace circuit = relay_lib::circuit;
namespace pending = delivery::pending;
namespace quic_client = relay_lib::transport::quic_client;
using common::Instant;

namespace {

bool first_hop_of(const circuit::Path& path, std::string_view owner, std::string& relay) {
  if (path.size() < 2 || path[0].identity != owner) return false;
  relay = path[1].identity;
  return true;
}

circuit::session_verification::Establish verification_request(NetworkManager& manager,
                                                             const std::shared_ptr<quic_client::QuicClient>& transport,
                                                             const std::string& relay_identity, std::string circuit_id,
                                                             const ProbeOwner& owner, bool is_reverify) {
  auto relay = std::make_shared<relay_lib::transport::setup_relay::QuicSetupRelay>(
      relay_lib::transport::setup_relay::Connection{
          .client = transport, .relay_identity = relay_identity, .runtime = &manager.blocking_runtime()});
  return {.circuit_id = std::move(circuit_id),
          .relay = std::move(relay),
          .manager = manager.circuits,
          .local = owner.signing,
          .owner = owner.identity,
          .is_reverify = is_reverify};
}

boost::asio::awaitable<void> counted_verification(circuit::session_verification::Establish request,
                                                  std::shared_ptr<std::atomic<std::uint64_t>> failures) {
  // (The outcome is a named variable: g++ 12 miscompiles a co_await in a condition.)
  const auto outcome = co_await circuit::session_verification::verify_with_permit(std::move(request));
  if (outcome == circuit::session_verification::ProbeOutcome::Failed) failures->fetch_add(1);
}

// One verification of the circuit as a probe of the circuit manager's verification tasks; a
// failure counts in `probe_sequence`. Nothing when the circuit's earlier probe still runs.
void start_verification(NetworkManager& manager, const std::shared_ptr<quic_client::QuicClient>& transport,
                        const std::string& relay_identity, std::string circuit_id, const ProbeOwner& owner,
                        bool is_reverify) {
  if (!transport || !owner.signing) return;
  std::vector<std::string> circuits{circuit_id};
  auto request = verification_request(manager, transport, relay_identity, std::move(circuit_id), owner, is_reverify);
  (void)circuit::session_verification::start_probe(
      manager.runtime, *manager.circuits,
      {.circuits = std::move(circuits),
       .make = [request = std::move(request), failures = manager.probe_sequence](std::vector<std::string>) mutable {
         return counted_verification(std::move(request), std::move(failures));
       }});
}

// One ping of a batch: the circuit's re-verification over its first relay's connection.
boost::asio::awaitable<circuit::session_verification::ProbeOutcome> ping_one(std::weak_ptr<NetworkManager> weak,
                                                                           PingTarget target, ProbeOwner owner) {
  using circuit::session_verification::ProbeOutcome;
  auto m = weak.lock();
  if (!m || !target.client || !target.client->relay_identity || !target.client->transport || !owner.signing)
    co_return ProbeOutcome::NotRun;
  auto relay = target.client->relay_identity->read();
  if (!relay) co_return ProbeOutcome::NotRun;
  auto request = verification_request(*m, target.client->transport, *relay, target.circuit_id, owner, true);
  m.reset();
  co_return co_await circuit::session_verification::verify_with_permit(std::move(request));
}

// The batch's circuits that the probe took, as one staggered batch.
boost::asio::awaitable<void> ping_run(std::weak_ptr<NetworkManager> weak, PingBatch b, std::vector<std::string> taken) {
  std::shared_ptr<common::rt::Clock> clock;
  std::shared_ptr<std::atomic<std::uint64_t>> failures;
  {
    auto m = weak.lock();
    if (!m) co_return;
    clock = m->clock();
    failures = m->probe_sequence;
  }
  std::vector<std::string> order;
  std::map<std::string, PingTarget> targets;
  for (const auto& t : b.targets) {
    if (std::ranges::find(taken, t.circuit_id) == taken.end() || targets.contains(t.circuit_id)) continue;
    order.push_back(t.circuit_id);
    targets.emplace(t.circuit_id, t);
  }
  circuits::ProbeContext context{
      .verify = [weak, targets = std::move(targets), owner = b.owner](std::string id) {
        auto it = targets.find(id);
        return ping_one(weak, it == targets.end() ? PingTarget{.circuit_id = std::move(id), .relay_key = {}, .client = nullptr} : it->second, owner);
      },
      .clock = std::move(clock),
      .failures = std::move(failures)};
  auto batch = circuits::maintenance_task(std::move(order), std::move(context));
  co_await std::move(batch);
}

class RelayProbes final : public CircuitProbes {
 public:
  void verification_probe(NetworkManager& manager, const LiveRelay& relay, std::string circuit_id,
                          ProbeOwner owner) override {
    if (!relay.snapshot.relay_identity) return;
    start_verification(manager, relay.snapshot.transport, *relay.snapshot.relay_identity, std::move(circuit_id), owner,
                       false);
  }
  // The pings go one after another, as one probe of the batch's circuits.
  void ping_targets(NetworkManager& manager, PingBatch batch) override {
    if (batch.targets.empty()) return;
    std::vector<std::string> circuits;
    for (const auto& t : batch.targets) circuits.push_back(t.circuit_id);
    (void)circuit::session_verification::start_probe(
        manager.runtime, *manager.circuits,
        {.circuits = std::move(circuits),
         .make = [weak = std::weak_ptr<NetworkManager>(manager.shared_from_this()),
                  batch = std::move(batch)](std::vector<std::string> taken) mutable {
           return ping_run(std::move(weak), std::move(batch), std::move(taken));
         }});
  }
};

std::optional<ProbeOwner> owner_of(const NetworkManager& manager, std::string_view identity) {
  auto entry = manager.identities.get(identity);
  if (!entry) return std::nullopt;
  return ProbeOwner{.identity = std::string(identity),
                    .signing = entry->identity,
                    .entry = relay_lib::dht::routing::new_entry(std::string(identity), "0.0.0.0", 0, 0)};
}

}  // namespace

// The probes keep no state: every send shares one (never destroyed, as a thread may still send at
// exit).
std::shared_ptr<CircuitProbes> circuit_probes() {
  static const auto& probes = *new std::shared_ptr<CircuitProbes>(std::make_shared<RelayProbes>());
  return probes;
}

LiveRelayMap live_relay_map(const RelayTable& manager) {
  std::map<std::string, RelayConnection> ordered;
  manager.relays->for_each([&](const std::string& key, const RelayConnection& r) { ordered.emplace(key, r); });
  LiveRelayMap live;
  for (const auto& [key, r] : ordered) {
    if (!r.client || !r.client->transport || !quic_client::connection_is_open(*r.client->transport)) continue;
    auto snapshot = client::relay_client::identity_snapshot(*r.client);
    if (!snapshot.relay_identity || snapshot.relay_identity->empty()) continue;
    std::string relay = *snapshot.relay_identity;
    live.try_emplace(std::move(relay), LiveRelay{r.client, std::move(snapshot)});
  }
  return live;
}

std::vector<std::string> circuits_awaiting_verification(circuit::CircuitManager& circuits, std::string_view owner,
                                                        const LiveRelayMap& live, bool retest_verified) {
  std::vector<std::string> out;
  for (const auto& r : circuits.collect_circuits()) {
    std::string relay;
    if (r.draining || !first_hop_of(r.path, owner, relay) || !live.contains(relay)) continue;
    if (circuits.verification_reservations->contains(r.id)) continue;
    bool asked = false;
    circuits.health->with(std::string_view(r.id), [&](const circuit::CircuitHealth& h) {
      asked = h.probe_request != circuit::ProbeRequest::None;
    });
    if (retest_verified || asked || !circuits.circuit_has_key(r.id, owner)) out.push_back(r.id);
  }
  return out;
}

void refresh_identity_circuits(NetworkManager& manager, std::string_view identity, CircuitProbes& probes) {
  auto owner = owner_of(manager, identity);
  if (!owner) return;
  const std::string key(identity);
  if (manager.recent_route_refreshes.contains(key)) return;
  manager.recent_route_refreshes.insert(key, {});
  verify_pending_circuits(manager, *owner, live_relay_map(manager), false, probes);
}

void verify_pending_circuits(NetworkManager& manager, const ProbeOwner& owner, const LiveRelayMap& live,
                             bool retest_verified, CircuitProbes& probes) {
  auto awaiting = circuits_awaiting_verification(*manager.circuits, owner.identity, live, retest_verified);
  if (awaiting.empty()) return;
  manager.emit_diagnostic(
      fmt::format("[{}] Verifying {} circuit(s) awaiting authentication or re-test", manager.instance_id, awaiting.size()));
  for (auto& id : awaiting) {
    auto path = manager.circuits->circuit_path(id);
    std::string relay;
    if (!path || !first_hop_of(*path, owner.identity, relay)) continue;
    auto it = live.find(relay);
    if (it == live.end()) continue;
    probes.verification_probe(manager, it->second, std::move(id), owner);
  }
}

void prune_dead_first_hops(NetworkManager& manager) {
  const LiveRelayMap live = live_relay_map(manager);
  std::set<std::string> dead;
  for (const auto& r : manager.circuits->collect_circuits())
    if (r.path.size() >= 2 && !live.contains(r.path[1].identity)) dead.insert(r.path[1].identity);
  std::size_t removed = 0;
  for (const auto& relay : dead) removed += circuit::CircuitStorage::remove_circuits_through_relay(*manager.circuits, relay);
  if (removed == 0) return;
  circuit::notify_state_change(*manager.circuits);
  manager.emit_diagnostic(fmt::format("[{}] Removed {} circuit(s) without a live first-hop relay", manager.instance_id, removed));
}

void reverify_route(NetworkManager& manager) {
  for (const auto& s : circuit::collect_ack_timeouts(*manager.circuits, manager.now())) {
    manager.emit_diagnostic(fmt::format(
        "[{}] ROUTE SUSPECT: circuit {} to {} exceeded its acknowledgement timeout; {}", manager.instance_id,
        short_id(s.circuit_id), short_id(s.target),
        s.rerouted ? "rerouting to a verified alternative until it re-verifies"
                   : "no verified alternative; keeping the route and re-verifying it"));
  }
}

void report_maintenance(NetworkManager& manager) {
  const std::size_t count = manager.circuits->collect_circuits().size();
  const std::uint64_t failures = manager.probe_sequence->exchange(0);
  manager.emit_diagnostic(fmt::format("[{}] Maintenance: {} active authenticated circuits, {} failed verification(s) since last report",
                                      manager.instance_id, count, failures));
  const auto& counters = manager.listener_counters();
  const std::uint64_t dropped = counters->discarded.load(), failed = counters->failed.load();
  if (dropped != 0 || failed != 0)
    manager.emit_diagnostic(fmt::format("[{}] Listener callbacks dropped={} failed={}", manager.instance_id, dropped, failed));
  manager.broadcast_event({events::NetworkEvent::MaintenanceReport{count}});
}

void ManagerTasks::sweep_pending(std::shared_ptr<NetworkManager> manager) { (void)network::sweep_pending(*manager); }

std::size_t sweep_pending(NetworkManager& manager) {
  const Instant now = manager.now();
  (void)manager.evidence_ledger.take_stale(now);
  std::size_t rerouted = 0;
  for (const auto& s : manager.attempt_ledger.take_stale(now)) {
    const auto& r = s.record;
    if (s.route_usable) {
      manager.pending_deliveries.record_outcome(r.message_key, r.first_queued, pending::kAckExpired, now);
      manager.emit_diagnostic(fmt::format("[{}] ACK attempt expired after {}s for {}; durable retry remains active",
                                          manager.instance_id, manager.attempt_ledger.retention().secs(),
                                          short_id(r.message_key)));
    } else {
      manager.pending_deliveries.record_outcome(r.message_key, r.first_queued, pending::kCircuitGone, now);
      ++rerouted;
    }
  }
  if (rerouted > 0)
    manager.emit_diagnostic(fmt::format("[{}] Rerouting {} in-flight message(s) whose circuit is no longer usable",
                                        manager.instance_id, rerouted));
  return rerouted;
}

void retry_routable(NetworkManager& manager) {
  const Instant now = manager.now();
  // The copy is the table under its mutex; the circuit manager is asked after it is released.
  auto copies = manager.pending_deliveries.snapshot();
  std::map<std::pair<std::string, std::string>, bool> routable;
  std::vector<std::pair<std::string, Instant>> due;
  for (const auto& [key, e] : copies) {
    if (e.in_progress || e.last_outcome != pending::kNotAttempted || !e.next_attempt || *e.next_attempt <= now) continue;
    auto pair = std::pair(e.local_identity, e.target);
    auto it = routable.find(pair);
    if (it == routable.end())
      it = routable.emplace(pair, circuit::has_eligible_circuit(*manager.circuits, e.local_identity, e.target)).first;
    if (it->second) due.emplace_back(key, e.first_queued);
  }
  if (due.empty()) return;
  const std::size_t changed = manager.pending_deliveries.make_due_if_waiting(due, now);
  if (changed > 0)
    manager.emit_diagnostic(
        fmt::format("[{}] Retrying {} queued message(s) whose route became available", manager.instance_id, changed));
}

void complete_acknowledged(DeliveryTables& manager, const std::string& key, const pending::PendingDelivery& record) {
  auto removed = manager.pending_deliveries.remove_completed(key, record.first_queued);
  if (!removed) return;
  if (removed->receipt_token) (void)manager.attempt_ledger.remove(*removed->receipt_token);
  queue_message_status(manager, removed->local_identity, key, 2);
}

void expire_pending(DeliveryTables& manager, const std::string& key, const pending::PendingDelivery& record) {
  auto removed = manager.pending_deliveries.remove_completed(key, record.first_queued);
  if (!removed) return;
  if (removed->receipt_token) (void)manager.attempt_ledger.remove(*removed->receipt_token);
  queue_message_status(manager, removed->local_identity, key, 1);
}

bool finish_retry_attempt(DeliveryTables& manager, const std::string& key, const pending::PendingDelivery& record,
                          std::uint8_t outcome) {
  const Instant now = manager.now();
  if (outcome == pending::kSendFailed || outcome == pending::kAckExpired || outcome == pending::kCircuitGone) {
    manager.pending_deliveries.record_outcome(key, record.first_queued, outcome, now);
    manager.identity_ready->notify_one();
    return false;
  }
  if (outcome != pending::kSent) {
    manager.pending_deliveries.record_outcome(key, record.first_queued, pending::kNotAttempted, now);
    return false;
  }
  // A message with a receipt token is settled by its acknowledgement.
  if (record.receipt_token) return true;
  if (auto removed = manager.pending_deliveries.remove_completed(key, record.first_queued))
    queue_message_status(manager, removed->local_identity, key, 0);
  return true;
}

void ping_verification_pass(NetworkManager& manager, const ProbeOwner& owner,
                            const std::map<std::string, RelayConnection, std::less<>>& connections,
                            CircuitProbes& probes) {
  PingBatch batch{.owner = owner,
                  .targets = {},
                  .setup_margin = common::Duration::from_secs(manager.circuits->setup_margin()),
                  .at = manager.now()};
  std::size_t undisturbed = 0;
  for (const auto& r : manager.circuits->collect_circuits()) {
    std::string relay;
    if (!first_hop_of(r.path, owner.identity, relay)) continue;
    if (circuit::is_live_and_fresh(*manager.circuits, r.id, batch.at)) {
      ++undisturbed;
      continue;
    }
    auto it = connections.find(relay);
    if (it == connections.end()) continue;
    batch.targets.push_back({.circuit_id = r.id, .relay_key = it->first, .client = it->second.client});
  }
  const std::size_t staggered = batch.targets.size();
  probes.ping_targets(manager, std::move(batch));
  manager.emit_diagnostic(fmt::format("[{}] PING verification: {} circuit(s) staggered, {} carrying live traffic left undisturbed",
                                      manager.instance_id, staggered, undisturbed));
}

}  // namespace vantor_client_lib::network
