#include "vantor_client_lib/network/network_manager.h"

#include <algorithm>
#include <cassert>

#include <fmt/format.h>
#include <openssl/curve25519.h>

#include "common/random.h"
#include "common/rt/deadline.h"
#include "common/rt/runtime.h"
#include "common/uuid.h"
#include "relay_lib/circuit/manager.h"
#include "relay_lib/transport/quic_client/connect.h"
#include "relay_lib/transport/quic_client/quic_client.h"
#include "vantor_client_lib/client/pacing/budgets.h"
#include "vantor_client_lib/client/relay_client.h"

namespace vantor_client_lib::network {
namespace asio = boost::asio;
namespace circuit = relay_lib::circuit;
namespace quic_client = relay_lib::transport::quic_client;
using common::Duration;

namespace {

common::MonotonicClock monotonic(std::shared_ptr<common::rt::Clock> clock) {
  return [clock = std::move(clock)] { return common::Instant(clock->now()); };
}

NetworkManagerConfig without_relay_config(NetworkManagerConfig config) {
  config.relay_config.reset();
  return config;
}

}  // namespace

std::shared_ptr<NetworkManager> NetworkManager::create(NetworkManagerConfig config, common::rt::Runtime& runtime,
                                                       NetworkManagerServices services) {
  assert(config.relay_config && services.clock);
  KeyPair keys;
  common::random::fill(keys.secret);
  X25519_public_from_private(keys.public_key.data(), keys.secret.data());
  // The hyphenated text starts with 8 hexadecimal digits: the cut is on a character boundary.
  std::string instance_id = common::uuid::to_string(common::uuid::random_v4()).substr(0, 8);
  auto circuits = std::make_shared<circuit::CircuitManager>(circuit::manager_settings(*config.relay_config),
                                                            monotonic(services.clock));
  return std::shared_ptr<NetworkManager>(new NetworkManager(std::move(config), runtime, std::move(services),
                                                            std::move(instance_id), std::move(circuits), keys));
}

NetworkManager::NetworkManager(NetworkManagerConfig cfg, common::rt::Runtime& rt, NetworkManagerServices services,
                               std::string id, std::shared_ptr<circuit::CircuitManager> circuit_manager, KeyPair keys)
    : runtime(rt.executor()),
      seen_relay_events(256, common::Cache<std::string, std::monostate>::Expiry::TimeToLive, Duration::from_secs(5),
                        monotonic(services.clock)),
      recent_route_refreshes(256, common::Cache<std::string, std::monostate>::Expiry::TimeToLive,
                             Duration::from_millis(100), monotonic(services.clock)),
      recent_session_resets(4'096, common::Cache<std::string, std::monostate>::Expiry::TimeToLive,
                            Duration::from_secs(10), monotonic(services.clock)),
      peer_contacts(4'096, common::Cache<std::string, common::Instant>::Expiry::TimeToLive,
                    Duration::from_secs(kStalePeerSecs), monotonic(services.clock)),
      instance_id(std::move(id)),
      config(without_relay_config(cfg)),
      circuits(std::move(circuit_manager)),
      attempt_ledger(circuits, 256, Duration::from_secs(30)),
      evidence_ledger(circuits, 32, Duration::from_secs(10)),
      relays(std::make_shared<common::ShardedMap<std::string, RelayConnection>>()),
      peer_last_seen(std::make_shared<common::ShardedMap<std::string, common::Instant>>()),
      relay_backoff(std::make_shared<common::ShardedMap<std::string, RelayFailure>>()),
      stream_state(std::make_shared<StreamState>()),
      ack(runtime),
      probe_sequence(std::make_shared<std::atomic<std::uint64_t>>(0)),
      relay_config(std::move(cfg.relay_config)),
      access_control(std::make_shared<const AccessControl>(AccessControl::create(relay_config->access_control))),
      control_permits(std::make_shared<common::rt::Semaphore>(32)),
      relay_wake(std::make_shared<Wake>()),
      identity_ready(std::make_shared<Wake>()),
      identity_removed(std::make_shared<common::rt::Notify>()),
      stopping(std::make_shared<common::rt::Watch<bool>>(false)),
      dedup_ledger(DedupLedger::create(monotonic(services.clock))),
      control_tasks(runtime),
      relay_tasks(runtime),
      tracked_tasks(runtime),
      runtime_owner_(&rt),
      resolver_(services.resolver ? std::move(services.resolver) : quic_client::system_resolver()),
      clock_(std::move(services.clock)),
      pacing_(services.pacing ? std::move(services.pacing)
                              : std::make_shared<client::pacing::PacingBudgets>(clock_)),
      tasks_(std::move(services.tasks)),
      keys_(keys),
      events_(events::dispatcher::start(runtime, rt.blocking_executor())) {}

NetworkManager::~NetworkManager() {
  close_relay_connections();
  {
    std::lock_guard lock(relay_tasks.mutex);
    relay_tasks.set->abort_all();
  }
  stream_state->close();
  {
    std::lock_guard lock(control_tasks.mutex);
    control_tasks.set->abort_all();
  }
  stop_tasks();
  circuits->abort_tasks();
  common::random::wipe(keys_.secret);
}

// Refused once the stop has closed the tracker: nothing of the manager starts after its stop.
void NetworkManager::spawn_tracked(asio::awaitable<void> task) { (void)tracked_tasks.spawn(std::move(task)); }

void NetworkManager::set_hop_range(std::uint64_t min, std::uint64_t max) { circuits->set_hop_range(min, max); }

std::vector<CircuitSummary> NetworkManager::circuit_summaries() const {
  std::vector<CircuitSummary> out;
  for (const auto& c : circuits->collect_circuits()) {
    std::optional<std::uint64_t> rtt;
    if (c.latency_us)
      rtt = *c.latency_us > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                                      : static_cast<std::uint64_t>(*c.latency_us);
    out.push_back({c.path.empty() ? 0 : c.path.size() - 1, c.emitted_blocks, rtt});
  }
  std::stable_sort(out.begin(), out.end());
  return out;
}

void NetworkManager::stop_tasks() {
  std::lock_guard lock(ack.tasks_mutex);
  ack.tasks.abort_all();
}

void NetworkManager::expire_stale_peers() {
  const common::Instant at = now();
  std::vector<std::string> stale;
  peer_last_seen->for_each([&](const std::string& peer, const common::Instant& seen) {
    if (at.saturating_duration_since(seen).secs() > kStalePeerSecs) stale.push_back(peer);
  });
  std::size_t removed = 0;
  for (const auto& peer : stale)
    if (peer_last_seen->remove(peer)) ++removed;
  if (removed > 0) emit_diagnostic(fmt::format("[{}] Expired {} stale peers (>{}d unseen)", instance_id, removed, 7));
}

void NetworkManager::close_relay_connections() {
  std::vector<std::shared_ptr<quic_client::QuicClient>> transports;
  relays->for_each([&](const std::string&, const RelayConnection& r) {
    if (r.client && r.client->transport) transports.push_back(r.client->transport);
  });
  for (const auto& t : transports) quic_client::log_transport_closing(*t);
}

asio::awaitable<void> NetworkManager::shutdown_tasks() {
  auto self = shared_from_this();
  stopping->store(true);
  close_relay_connections();
  {
    std::lock_guard lock(control_tasks.mutex);
    control_tasks.set->abort_all();
  }
  stop_tasks();
  circuits->abort_tasks();
  std::unique_ptr<common::rt::TaskSet<void>> taken;
  {
    std::lock_guard lock(relay_tasks.mutex);
    taken = std::exchange(relay_tasks.set, std::make_unique<common::rt::TaskSet<void>>(runtime));
  }
  const auto deadline = clock_->now() + kRelayTaskGrace.to_chrono();
  auto ended = co_await common::rt::with_timer(taken->join_all(), clock_->sleep_until(deadline));
  if (!ended) {
    // The stragglers are aborted and still collected: none outlives the stop.
    taken->abort_all();
    co_await taken->join_all();
  }
  shutdown.cancel();
  tracked_tasks.close();
  co_await tracked_tasks.wait();
}

// ---- events and diagnostics ----

void NetworkManager::emit_diagnostic(std::string text) {
  std::optional<std::string> smallest;
  std::shared_ptr<events::NetworkEvents> handler;
  identities.for_each([&](const std::string& id, const IdentityEntry& e) {
    if (!smallest || id < *smallest) {
      smallest = id;
      handler = e.handler;
    }
  });
  if (!handler) return;
  (void)events_.enqueue_diagnostic(events::callbacks::diagnostic(std::move(handler), std::move(text)));
}

void NetworkManager::broadcast_event(events::NetworkEvent event) {
  auto handlers = handlers_for("");
  if (handlers.empty()) return;
  queue(events::callbacks::broadcast(std::move(handlers), std::move(event)));
}

std::vector<std::shared_ptr<events::NetworkEvents>> NetworkManager::handlers_for(std::string_view identity) const {
  std::vector<std::shared_ptr<events::NetworkEvents>> handlers;
  if (!identity.empty()) {
    identities.with(identity, [&](const IdentityEntry& e) { handlers.push_back(e.handler); });
    return handlers;
  }
  identities.for_each([&](const std::string&, const IdentityEntry& e) { handlers.push_back(e.handler); });
  return handlers;
}

// ---- pending deliveries ----

std::vector<std::pair<std::string, std::shared_ptr<events::NetworkEvents>>> NetworkManager::identities_by_pending() const {
  const std::set<std::string> senders = pending_deliveries.sender_identities();
  std::vector<std::pair<std::string, std::shared_ptr<events::NetworkEvents>>> out;
  identities.for_each([&](const std::string& id, const IdentityEntry& e) { out.emplace_back(id, e.handler); });
  std::sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
    const bool pa = senders.contains(a.first), pb = senders.contains(b.first);
    if (pa != pb) return pa;
    return a.first < b.first;
  });
  return out;
}

std::vector<std::string> NetworkManager::relay_candidates() const {
  std::vector<std::string> out = config.listed_relays;
  known_relays.for_each([&](const std::string& key, const std::monostate&) { out.push_back(key); });
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace vantor_client_lib::network
