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
#include "vantor_client_lib/network/maintenance.h"

namespace vantor_client_lib::network {
namespace asio = boost::asio;
namespace circuit = relay_lib::circuit;
namespace quic_client = relay_lib::transport::quic_client;
using common::Duration;

namespace {

common::MonotonicClock monotonic(std::shared_ptr<common::rt::Clock> clock) {
  return [clock = std::move(clock)] { return common::Instant(clock->now()); };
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
    : DeliveryTables(std::move(cfg), rt, std::move(services.resolver), std::move(services.clock), std::move(id),
                     std::move(circuit_manager)),
      recent_route_refreshes(256, common::Cache<std::string, std::monostate>::Expiry::TimeToLive,
                             Duration::from_millis(100), monotonic_clock()),
      probe_sequence(std::make_shared<std::atomic<std::uint64_t>>(0)),
      control_permits(std::make_shared<common::rt::Semaphore>(32)),
      control_tasks(runtime),
      relay_tasks(runtime),
      tracked_tasks(runtime),
      pacing_(services.pacing ? std::move(services.pacing)
                              : std::make_shared<client::pacing::PacingBudgets>(clock_)),
      tasks_(std::move(services.tasks)),
      keys_(keys) {}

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

DeliveryTables& tables_of(NetworkManager& manager) { return manager; }
const DeliveryTables& tables_of(const NetworkManager& manager) { return manager; }
std::shared_ptr<DeliveryTables> tables_of(const std::shared_ptr<NetworkManager>& manager) { return manager; }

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

// ---- relay connections ----

void NetworkManager::sweep_pending_deliveries() {
  if (tasks_) {
    tasks_->sweep_pending(shared_from_this());
  } else {
    (void)sweep_pending(*this);
  }
}

}  // namespace vantor_client_lib::network
