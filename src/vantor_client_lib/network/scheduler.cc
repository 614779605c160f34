#include "vantor_client_lib/network/scheduler.h"

#include <algorithm>
#include <array>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "common/random.h"
#include "common/rt/select.h"
#include "relay_lib/circuit/health.h"
#include "relay_lib/circuit/maintenance.h"
#include "relay_lib/circuit/manager.h"
#include "vantor_client_lib/delivery/pending.h"
#include "vantor_client_lib/delivery/retry.h"
#include "vantor_client_lib/events/callbacks.h"
#include "vantor_client_lib/network/circuits.h"
#include "vantor_client_lib/network/maintenance.h"
#include "vantor_client_lib/network/network_manager.h"
#include "vantor_client_lib/network/pool/pool.h"

namespace vantor_client_lib::network::scheduler {
namespace asio = boost::asio;
using common::Duration;
using common::Instant;

namespace {

// A spawned task may begin at once on the spawning thread; this one begins only after the spawner
// has given up the task set's lock.
asio::awaitable<void> after_a_post(asio::awaitable<void> task) {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
  co_await std::move(task);
}

constexpr Duration kBackoffDisconnected = Duration::from_secs(5);
constexpr Duration kBackoffConnected = Duration::from_secs(60);

Duration at_least_a_second(Duration d) { return d.is_zero() ? kTickFloor : d; }

Instant later(Instant a, Instant b) { return std::max(a, b); }

}  // namespace

Timing timing_of(const relay_lib::config::NetworkConfig& config, Duration steady_interval) {
  return {.maintenance_interval_secs = config.routing.maintenance_interval_seconds,
          .first_ping_delay_secs = config.routing.first_ping_delay_seconds,
          .ping_interval_secs = config.routing.relay_ping_interval_seconds,
          .steady_interval = steady_interval};
}

// ---- the machine ----

SchedulerState::SchedulerState(Instant started_at, Timing timing)
    : started_at_(started_at), timing_(timing), period_(discovery_period()), next_tick_(started_at) {}

Duration SchedulerState::discovery_period() const {
  return at_least_a_second(Duration::from_secs(timing_.maintenance_interval_secs));
}

bool SchedulerState::tick_soon(Instant now) {
  if (!last_tick_ || now.saturating_duration_since(*last_tick_).secs() >= 1) return true;
  if (!deferred_tick_) deferred_tick_ = last_tick_->saturating_add(kTickFloor);
  return false;
}

Action SchedulerState::on_event(Event event, Instant now) {
  switch (event) {
    case Event::Shutdown:
      return Action::Stop;
    case Event::RelayMaintenance:
      last_relay_attempt_.reset();
      next_relay_attempt_.reset();
      return Action::Tick;
    case Event::CircuitHealth:
      health_retry_ = true;
      [[fallthrough]];
    case Event::MaintenanceRequest:
      return tick_soon(now) ? Action::Tick : Action::Nothing;
    case Event::Schedule:
      return Action::Nothing;
    case Event::RouteAvailable:
      return Action::DeliveryWork;
    case Event::CircuitDeadline:
      return Action::CircuitWork;
    case Event::Tick:
    case Event::DeferredDeadline:
    case Event::RelayDeadline:
    case Event::DeliveryDeadline:
      return Action::Tick;
  }
  return Action::Nothing;
}

SchedulerState::Deadlines SchedulerState::deadlines(Instant now, std::optional<Instant> circuit_due,
                                                    std::optional<Instant> delivery_due) const {
  const Instant tick_floor = last_tick_ ? last_tick_->saturating_add(kTickFloor) : now;
  Deadlines d{.tick = next_tick_, .circuit = std::nullopt, .deferred = deferred_tick_, .relay = std::nullopt,
              .delivery = std::nullopt};
  if (delivery_due) d.delivery = later(tick_floor, *delivery_due);
  if (circuit_due) {
    const Instant floor = last_circuit_work_ ? last_circuit_work_->saturating_add(kCircuitWorkFloor) : now;
    d.circuit = later(floor, *circuit_due);
  }
  if (next_relay_attempt_) d.relay = later(tick_floor, *next_relay_attempt_);
  return d;
}

void SchedulerState::begin_tick(Instant now) {
  ++tick_count_;
  last_tick_ = now;
  deferred_tick_.reset();
  // A periodic timer that skips the ticks it missed.
  while (next_tick_ <= now) {
    const Instant next = next_tick_.saturating_add(period_);
    if (next == next_tick_) break;
    next_tick_ = next;
  }
}

bool SchedulerState::relay_attempt_due(Instant now, bool any_identity, std::size_t connected, std::size_t target) {
  if (!any_identity || connected >= target) {
    next_relay_attempt_.reset();
    return false;
  }
  const Duration backoff = connected == 0 ? kBackoffDisconnected : kBackoffConnected;
  if (last_relay_attempt_ && now.saturating_duration_since(*last_relay_attempt_).secs() < backoff.secs()) {
    next_relay_attempt_ = last_relay_attempt_->saturating_add(backoff);
    return false;
  }
  last_relay_attempt_ = now;
  next_relay_attempt_ = now.saturating_add(backoff);
  return true;
}

bool SchedulerState::ping_due(Instant now) const {
  if (!last_ping_) return now.saturating_duration_since(started_at_).secs() >= timing_.first_ping_delay_secs;
  return timing_.ping_interval_secs != 0 &&
         now.saturating_duration_since(*last_ping_).secs() >= timing_.ping_interval_secs;
}

bool SchedulerState::discovery_report_due(std::size_t relays, std::size_t target, std::size_t circuits) const {
  return (relays < target || circuits < kMinCircuits) && tick_count_ % kDiscoveryReportEvery == 0;
}

void SchedulerState::settle_period(Instant now, bool ready) {
  if (ready == steady_) return;
  steady_ = ready;
  period_ = ready ? at_least_a_second(timing_.steady_interval) : discovery_period();
  next_tick_ = now;  // a new timer: its first tick is due at once
}

bool SchedulerState::take_health_retry() { return std::exchange(health_retry_, false); }

std::vector<std::string> SchedulerState::unreported(const std::vector<std::pair<std::string, bool>>& connected) {
  std::set<std::string> registered;
  for (const auto& [id, _] : connected) registered.insert(id);
  std::erase_if(reported_, [&](const std::string& id) { return !registered.contains(id); });
  std::vector<std::string> out;
  for (const auto& [id, is_connected] : connected) {
    if (!is_connected) {
      reported_.erase(id);
    } else if (!reported_.contains(id)) {
      out.push_back(id);
    }
  }
  return out;
}

// ---- the work over the manager ----

namespace {

std::size_t target_of(const NetworkManager& manager) {
  return manager.config.target_relays != 0 ? manager.config.target_relays : manager.config.listed_relays.size();
}

}  // namespace

void spawn_owned(NetworkManager& manager, asio::awaitable<void> task) {
  std::lock_guard lock(manager.control_tasks.mutex);
  while (manager.control_tasks.set->try_join_next()) {
  }
  manager.control_tasks.set->spawn(after_a_post(std::move(task)));
}

namespace {

void shuffle(std::vector<std::string>& items) {
  for (std::size_t i = items.size(); i > 1; --i) std::swap(items[i - 1], items[common::random::u64() % i]);
}

void dial_relays(NetworkManager& manager, std::size_t connected, std::size_t target) {
  auto candidates = manager.relay_candidates();
  shuffle(candidates);
  const std::size_t now_connected = manager.connected_relays().size();
  const std::size_t needed = target > now_connected ? target - now_connected : 0;
  const auto open = manager.connected_relay_keys();
  std::vector<std::string> chosen;
  for (auto& key : candidates) {
    if (chosen.size() >= needed) break;
    if (open.contains(key) || manager.connecting_relays.contains(key) || manager.relay_retry_delay(key)) continue;
    chosen.push_back(std::move(key));
  }
  if (chosen.empty()) return;
  manager.emit_diagnostic(fmt::format("[{}] Relays: {}/{}. Connecting {} available relay(s)", manager.instance_id,
                                      connected, target, chosen.size()));
  auto self = manager.shared_from_this();
  for (auto& key : chosen) spawn_owned(manager, connect_relay(std::move(key), self));
}

// Relay identity -> its connection, over the open connections (sorted by relay identity).
std::vector<std::pair<std::string, RelayConnection>> relay_snapshot(const NetworkManager& manager) {
  std::vector<std::pair<std::string, RelayConnection>> out;
  for (auto& [relay, live] : live_relay_map(manager)) out.emplace_back(relay, RelayConnection{.client = live.client});
  return out;
}

void verify_circuits(NetworkManager& manager, const Timing& timing, bool ping_cycle) {
  for (const auto& [relay, connection] : relay_snapshot(manager))
    circuits::verify_relay_circuits(relay, connection, manager, timing.first_ping_delay_secs, ping_cycle);
}

// Brings the circuit pool in line with the registered identities, each with its share; what it
// adds is verified by this tick's per-relay step.
void plan_circuits(NetworkManager& manager) {
  const auto registered = manager.registered_identity_set();
  (void)relay_lib::circuit::maintenance::run_planning(*manager.circuits,
                                                      std::vector<std::string>(registered.begin(), registered.end()));
}

void report_connectivity(NetworkManager& manager, SchedulerState& state, std::size_t relays) {
  std::vector<std::pair<std::string, std::shared_ptr<events::NetworkEvents>>> registered;
  manager.identities.for_each(
      [&](const std::string& id, const IdentityEntry& e) { registered.emplace_back(id, e.handler); });
  std::sort(registered.begin(), registered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string, bool>> connected;
  for (const auto& [id, _] : registered)
    connected.emplace_back(id, relays > 0 && !manager.announced.contains(id) && manager.circuits->has_circuit_from(id));
  for (const auto& id : state.unreported(connected)) {
    auto it = std::find_if(registered.begin(), registered.end(), [&](const auto& r) { return r.first == id; });
    if (it == registered.end() || !it->second) continue;
    auto handler = it->second;
    const bool queued = manager.queue([handler] {
      handler->on_event(events::NetworkEvent{events::NetworkEvent::ConnectivityChanged{}});
      handler->on_connectivity_changed();
    });
    // Only a queued report counts: one dropped on a full channel is tried again on the next tick.
    if (queued) state.mark_reported(id);
  }
}

// The steps of a tick; false when the manager is gone.
asio::awaitable<bool> run_tick(const std::weak_ptr<NetworkManager>& weak, SchedulerState& state, const Timing& timing,
                               const std::shared_ptr<common::rt::Clock>& clock) {
  const Instant now(clock->now());
  state.begin_tick(now);
  auto manager = weak.lock();
  if (!manager) co_return false;
  const std::size_t target = target_of(*manager);
  const std::size_t connected = manager->connected_relays().size();
  if (state.relay_attempt_due(now, !manager->identities.empty(), connected, target))
    dial_relays(*manager, connected, target);
  prune_dead_first_hops(*manager);
  plan_circuits(*manager);
  reverify_route(*manager);
  if (state.take_health_retry()) retry_routable(*manager);
  const bool ping = state.ping_due(now);
  verify_circuits(*manager, timing, ping);
  if (ping) {
    state.pinged(now);
    report_maintenance(*manager);
  }
  (void)sweep_pending(*manager);
  auto retrying = delivery::retry::run(manager);
  co_await std::move(retrying);
  manager->expire_stale_peers();
  const std::size_t relays = manager->connected_relays().size();
  const std::size_t circuit_count = manager->circuits->collect_circuits().size();
  if (state.discovery_report_due(relays, target, circuit_count))
    manager->emit_diagnostic(fmt::format("[{}] Discovery State: Relays={}, Circuits={}/{}", manager->instance_id, relays,
                                         circuit_count, kMinCircuits));
  report_connectivity(*manager, state, relays);
  state.settle_period(Instant(clock->now()), relays > 0 && circuit_count > 0);
  co_return true;
}

asio::awaitable<bool> delivery_work(const std::weak_ptr<NetworkManager>& weak) {
  auto manager = weak.lock();
  if (!manager) co_return false;
  (void)sweep_pending(*manager);
  retry_routable(*manager);
  auto retrying = delivery::retry::run(manager);
  co_await std::move(retrying);
  co_return true;
}

bool circuit_work(const std::weak_ptr<NetworkManager>& weak, SchedulerState& state, const Timing& timing, Instant now) {
  auto manager = weak.lock();
  if (!manager) return false;
  state.circuit_work(now);
  reverify_route(*manager);
  verify_circuits(*manager, timing, false);
  (void)sweep_pending(*manager);
  return true;
}

// The circuit manager's and the pending table's next instants; none when the manager is gone.
std::pair<std::optional<Instant>, std::optional<Instant>> work_deadlines(const std::weak_ptr<NetworkManager>& weak,
                                                                         Instant now) {
  auto manager = weak.lock();
  if (!manager) return {};
  relay_lib::circuit::ServiceabilitySets sets;
  for (auto& id : manager->registered_identity_set()) sets.local_identities.insert(id);
  for (const auto& r : manager->connected_relays()) sets.relay_identities.insert(r.relay);
  auto circuit_due = relay_lib::circuit::next_health_deadline(*manager->circuits, now, sets);
  relay_lib::circuit::store_next_health_deadline(*manager->circuits, circuit_due);
  return {circuit_due, delivery::pending::next_due(*manager)};
}

// Completes when any of the waiters is notified (the others are left registered).
asio::awaitable<void> any_notified(std::span<common::rt::Notify::Waiter* const> waiters) {
  if (waiters.size() == 1) {
    co_await waiters[0]->wait();
    co_return;
  }
  auto first = waiters[0]->wait();
  auto rest = any_notified(waiters.subspan(1));
  (void)co_await common::rt::select_random(std::move(first), std::move(rest));
}

asio::awaitable<void> stop_changed(std::shared_ptr<common::rt::Watch<bool>> stopping, std::uint64_t seen) {
  (void)co_await stopping->changed(seen);
}

}  // namespace

asio::awaitable<void> connect_relay(std::string relay, std::shared_ptr<NetworkManager> manager) {
  manager->emit_diagnostic("Connecting to relay: " + relay + "...");
  const bool connected = co_await pool::connect_relay(manager, relay);
  if (!connected) manager->emit_diagnostic("Connection to " + relay + " failed or backed off");
}

asio::awaitable<void> run(std::weak_ptr<NetworkManager> weak,
                          std::shared_ptr<const relay_lib::config::NetworkConfig> relay_config) {
  std::shared_ptr<Wake> relay_maintenance, maintenance_request;
  std::shared_ptr<relay_lib::circuit::CircuitManager> circuits;
  std::shared_ptr<common::rt::Watch<bool>> stopping;
  std::shared_ptr<common::rt::Clock> clock;
  Timing timing;
  {
    auto manager = weak.lock();
    if (!manager) co_return;
    relay_maintenance = manager->relay_wake;
    maintenance_request = manager->identity_ready;
    circuits = manager->circuits;
    stopping = manager->stopping;
    clock = manager->clock();
    if (!relay_config) relay_config = manager->relay_config;
    if (relay_config) timing = timing_of(*relay_config, manager->config.scheduler_period);
  }
  SchedulerState state(Instant(clock->now()), timing);

  for (;;) {
    const auto [stop, version] = stopping->snapshot();
    if (stop) co_return;
    // Registered before anything is read, so that no signal raised from here on is missed.
    auto relay_waiter = relay_maintenance->notify.waiter();
    auto request_waiter = maintenance_request->notify.waiter();
    auto health_waiter = circuits->health_changed->waiter();
    auto schedule_waiter = circuits->health_deadline_changed->waiter();
    auto probe_waiter = circuits->probe_wanted->waiter();
    auto route_waiter = circuits->topology_changed->waiter();

    Instant now(clock->now());
    const auto [circuit_due, delivery_due] = work_deadlines(weak, now);
    const auto d = state.deadlines(now, circuit_due, delivery_due);
    Instant earliest = d.tick;
    for (const auto& at : {d.circuit, d.deferred, d.relay, d.delivery})
      if (at) earliest = std::min(earliest, *at);

    const std::array<common::rt::Notify::Waiter*, 6> waiters{&relay_waiter,    &request_waiter, &health_waiter,
                                                             &schedule_waiter, &probe_waiter,   &route_waiter};
    auto any_ready = [&] {
      return relay_waiter.notified() || request_waiter.notified() || health_waiter.notified() ||
             schedule_waiter.notified() || probe_waiter.notified() || route_waiter.notified() ||
             Instant(clock->now()) >= earliest;
    };
    if (!any_ready()) {
      auto signals = any_notified(waiters);
      auto sleeping = clock->sleep_until(earliest.time_point());
      auto shutdown = stop_changed(stopping, version);
      auto signal_or_time = common::rt::select_random(std::move(signals), std::move(sleeping));
      (void)co_await common::rt::select_random(std::move(shutdown), std::move(signal_or_time));
      if (stopping->snapshot().first || stopping->snapshot().second != version) co_return;
    }

    // Every event that is ready now, taken in rotation from a random start; a burst of them asks
    // for one tick at most.
    now = Instant(clock->now());
    std::array<bool, kEvents> ready{};
    ready[static_cast<std::size_t>(Event::Tick)] = now >= d.tick;
    ready[static_cast<std::size_t>(Event::RelayMaintenance)] = relay_waiter.notified();
    ready[static_cast<std::size_t>(Event::MaintenanceRequest)] = request_waiter.notified();
    ready[static_cast<std::size_t>(Event::CircuitHealth)] = health_waiter.notified();
    ready[static_cast<std::size_t>(Event::Schedule)] = schedule_waiter.notified() || probe_waiter.notified();
    ready[static_cast<std::size_t>(Event::RouteAvailable)] = route_waiter.notified();
    ready[static_cast<std::size_t>(Event::CircuitDeadline)] = d.circuit && now >= *d.circuit;
    ready[static_cast<std::size_t>(Event::DeferredDeadline)] = d.deferred && now >= *d.deferred;
    ready[static_cast<std::size_t>(Event::RelayDeadline)] = d.relay && now >= *d.relay;
    ready[static_cast<std::size_t>(Event::DeliveryDeadline)] = d.delivery && now >= *d.delivery;
    // The signals taken now are consumed; the others stay pending for the next wait.
    for (auto* waiter : waiters)
      if (waiter->notified()) co_await waiter->wait();
    bool tick = false, delivery = false, circuit = false;
    const std::size_t start = common::random::u64() % kEvents;
    for (std::size_t i = 0; i < kEvents; ++i) {
      const std::size_t index = (start + i) % kEvents;
      if (!ready[index]) continue;
      switch (state.on_event(static_cast<Event>(index), now)) {
        case Action::Stop:
          co_return;
        case Action::Tick:
          tick = true;
          break;
        case Action::DeliveryWork:
          delivery = true;
          break;
        case Action::CircuitWork:
          circuit = true;
          break;
        case Action::Nothing:
          break;
      }
    }
    if (tick) {
      auto ticking = run_tick(weak, state, timing, clock);
      if (!co_await std::move(ticking)) co_return;
    }
    if (delivery) {
      auto delivering = delivery_work(weak);
      if (!co_await std::move(delivering)) co_return;
    }
    if (circuit && !circuit_work(weak, state, timing, Instant(clock->now()))) co_return;
  }
}

}  // namespace vantor_client_lib::network::scheduler
