#include "relay_lib/circuit/manager.h"

#include <algorithm>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "common/log.h"
#include "common/rt/notify.h"
#include "common/rt/semaphore.h"
#include "common/rt/task_set.h"
#include "relay_lib/circuit/bandwidth_policy.h"
#include "relay_lib/circuit/health.h"
#include "relay_lib/circuit/identity_difficulty.h"
#include "relay_lib/circuit/route/lease.h"
#include "relay_lib/circuit/route/selection.h"
#include "relay_lib/circuit/state_change.h"
#include "relay_lib/config/network_config.h"

namespace relay_lib::circuit {
namespace {

constexpr std::string_view kStorageTarget = "relay_lib::circuit::storage";

std::size_t verification_permit_count() {
  std::size_t parallelism = std::thread::hardware_concurrency();
  return parallelism == 0 ? 2 : 2 * parallelism;
}

std::uint64_t saturating_increment(std::uint64_t v) {
  return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1;
}

std::optional<common::Instant> earliest_deadline(const CircuitSession& session) { return session.earliest_deadline(); }

}  // namespace

ManagerSettings manager_settings(const config::NetworkConfig& config) {
  ManagerSettings settings{.circuits = config::circuit_settings(config.routing),
                           .command_difficulty = std::string(),
                           .scaling_target_bps = config.scaling.target_bps};
  auto policy = pow::policy::PowPolicy::build(config.difficulty);
  if (!policy) {
    settings.command_difficulty = policy.error().text();
  } else {
    settings.command_difficulty = std::make_shared<const pow::policy::PowPolicy>(std::move(*policy));
  }
  return settings;
}

CircuitManager::CircuitManager(ManagerSettings settings, common::MonotonicClock clock)
    : CircuitTable(settings.circuits, clock),
      verification_reservations(std::make_shared<common::ShardedSet<std::string>>()),
      pending_exchanges(std::make_shared<PendingCircuitVerification>()),
      health(std::make_unique<HealthRecords>()),
      target_backoff(std::make_unique<TargetBackoffs>()),
      health_deadline_changed(std::make_unique<common::rt::Notify>()),
      health_changed(std::make_unique<common::rt::Notify>()),
      probe_wanted(std::make_unique<common::rt::Notify>()),
      relay_report_dedup(256, common::Cache<std::array<std::uint8_t, 32>, std::monostate>::Expiry::TimeToLive,
                         common::Duration::from_secs(5), clock),
      identity_difficulty(std::make_unique<identity_difficulty::IdentityDemands>()),
      relay_difficulty_policies(
          std::make_shared<common::ShardedMap<std::string, identity_difficulty::RelayDifficultyPolicy>>()),
      command_difficulty(std::move(settings.command_difficulty)),
      verification_permits(std::make_shared<common::rt::Semaphore>(verification_permit_count())),
      route_leases(std::make_unique<route::RouteLeases>(kRouteLeaseCapacity, route::RouteLeases::Expiry::TimeToIdle,
                                                        common::Duration::from_secs(kRouteLeaseIdleSecs), clock)),
      balancer_cache(std::make_unique<route::RouteBalancers>(settings.circuits.circuit_target,
                                                             route::RouteBalancers::Expiry::TimeToIdle,
                                                             common::Duration::from_secs(kRouteLeaseIdleSecs), clock)),
      bandwidth_policy(std::make_shared<IdentityBandwidthStore>(
          IdentityBandwidthStore::default_store(clock()))),
      scaling_target_bps(settings.scaling_target_bps) {}

CircuitManager::~CircuitManager() = default;

std::optional<std::uint64_t> CircuitManager::circuit_revision(std::string_view id) {
  bool usable = false;
  circuits->with(id, [&](const CircuitRecord& r) { usable = !r.draining; });
  if (!usable) return std::nullopt;
  // A known circuit's revision is read without making its key.
  if (auto known = revisions.get(id)) return *known;
  return revisions.upsert(std::string(id), [] { return std::uint64_t{0}; }, [](std::uint64_t& r) { return r; });
}

std::shared_ptr<CircuitSession> CircuitManager::retire_sessions(std::string_view id) {
  auto removed = sessions.remove(id);
  if (!removed || !*removed) return nullptr;
  auto session = std::move(*removed);
  session->active.store(false);
  if (auto deadline = earliest_deadline(*session)) {
    common::PoisonGuard lock(session_deadlines.mutex);
    if (lock.poisoned()) return session;  // the stale key stays; the retirement goes on
    auto it = session_deadlines.by_deadline.find(*deadline);
    if (it != session_deadlines.by_deadline.end()) {
      it->second.erase(std::string(id));
      if (it->second.empty()) session_deadlines.by_deadline.erase(it);
    }
  }
  return session;
}

bool CircuitManager::install_session(std::string_view id, std::shared_ptr<CircuitSession> session) {
  if (!session) return true;
  // The deadline index first, then the table: a retirement that finds the session also finds its
  // deadline entry.
  const auto deadline = earliest_deadline(*session);
  if (deadline) {
    common::PoisonGuard lock(session_deadlines.mutex);
    if (lock.poisoned()) return false;
    session_deadlines.by_deadline[*deadline].insert(std::string(id));
  }
  auto previous = sessions.insert(std::string(id), session);
  if (!previous || !*previous || *previous == session) return true;
  (*previous)->active.store(false);
  // The replaced session's entry goes, unless the new session is indexed under the same instant:
  // the circuit appears once in that instant's set, which now stands for the new session.
  auto old = earliest_deadline(**previous);
  if (!old || old == deadline) return true;
  common::PoisonGuard lock(session_deadlines.mutex);
  if (lock.poisoned()) return true;
  if (auto it = session_deadlines.by_deadline.find(*old); it != session_deadlines.by_deadline.end()) {
    it->second.erase(std::string(id));
    if (it->second.empty()) session_deadlines.by_deadline.erase(it);
  }
  return true;
}

std::optional<Path> CircuitManager::circuit_path(std::string_view id) const {
  std::optional<Path> out;
  circuits->with(id, [&](const CircuitRecord& r) { out = r.path; });
  return out;
}

std::optional<std::uint32_t> CircuitManager::session_slot(std::string_view id) const {
  std::optional<std::uint32_t> out;
  circuits->with(id, [&](const CircuitRecord& r) { out = r.session_slot; });
  return out;
}

bool CircuitManager::circuit_has_key(std::string_view id, std::string_view owner) const {
  bool found = false;
  circuits->with(id, [&](const CircuitRecord& r) { found = !r.draining && r.verified_identities->contains(owner); });
  return found;
}

std::optional<bool> CircuitManager::commit_setup(std::string_view id, std::string_view owner, std::uint64_t revision) {
  std::optional<bool> owner_is_new;
  circuits->with(id, [&](const CircuitRecord& r) {
    if (r.draining) return;
    bool current = false;
    revisions.with(id, [&](std::uint64_t value) { current = value == revision; });
    if (!current) return;
    owner_is_new = r.verified_identities->try_insert(std::string(owner), std::monostate{});
  });
  if (owner_is_new.value_or(false)) note_route_change();
  return owner_is_new;
}

void CircuitManager::record_setup_success(std::string_view id, LatencyMicros round_trip_us, bool owner_is_new) {
  record_verification_success(*this, id, round_trip_us, owner_is_new);
  if (verification_recorder) verification_recorder->record_verification_success(*this, id, round_trip_us, owner_is_new);
}

bool CircuitManager::verify_setup(std::string_view id, std::string_view owner, std::uint64_t revision,
                                  LatencyMicros round_trip_us) {
  auto owner_is_new = commit_setup(id, owner, revision);
  if (!owner_is_new) return false;
  record_setup_success(id, round_trip_us, *owner_is_new);
  return true;
}

void CircuitManager::invalidate_session(std::string_view id) {
  if (!retire_sessions(id)) return;
  circuits->with(id, [](const CircuitRecord& r) { r.verified_identities->clear(); });
  revisions.with_mut(id, [](std::uint64_t& r) { r = saturating_increment(r); });
  note_route_change();
  topology_changed->notify_waiters();
}

std::shared_ptr<CircuitSession> session_lookup(CircuitManager& manager, std::string_view id) {
  auto revision = manager.circuit_revision(id);
  if (!revision) return nullptr;
  auto stored = manager.sessions.get(id);
  if (!stored || !*stored) return nullptr;
  std::shared_ptr<CircuitSession> session = std::move(*stored);
  bool same = false;
  manager.circuits->with(id, [&](const CircuitRecord& r) { same = same_path(r.path, session->path); });
  if (same && session->revision == *revision && session->all_fresh(manager.now())) return session;
  manager.invalidate_session(id);
  return nullptr;
}

bool CircuitManager::has_live_session(std::string_view id) { return session_lookup(*this, id) != nullptr; }

bool CircuitManager::check_session_fresh(std::string_view id, const std::shared_ptr<CircuitSession>& session) {
  if (!session || !session->active.load()) return false;
  bool usable = false;
  circuits->with(id, [&](const CircuitRecord& r) { usable = !r.draining; });
  if (!usable) return false;
  if (session->all_fresh(now())) return true;
  bool current = false;
  sessions.with(id, [&](const std::shared_ptr<CircuitSession>& s) { current = s == session; });
  if (current) invalidate_session(id);
  return false;
}

bool CircuitManager::circuit_usable_for(std::string_view id, std::string_view identity, std::string_view target) {
  bool verified = false;
  circuits->with(id, [&](const CircuitRecord& r) { verified = !r.draining && r.verified_identities->contains(identity); });
  if (!verified) return false;
  bool usable = true;
  health->with(id, [&](const CircuitHealth& h) { usable = !h.retry_at && !h.rerouted_targets.contains(target); });
  return usable;
}

bool CircuitManager::has_circuit_from(std::string_view owner) const {
  return !circuits->for_each([&](const std::string&, const CircuitRecord& r) {
    bool hit = !r.draining && r.path.size() >= 2 && r.path[0].identity == owner &&
               relay_difficulty_policies->contains(r.path[1].identity);
    return !hit;  // a hit ends the walk
  });
}

std::vector<CircuitRecord> CircuitManager::collect_circuits() const {
  std::vector<CircuitRecord> out;
  circuits->for_each([&](const std::string&, const CircuitRecord& r) {
    if (!r.draining) out.push_back(r);
  });
  return out;
}

std::vector<std::pair<std::string, Path>> CircuitManager::collect_routes() const {
  std::vector<std::pair<std::string, Path>> out;
  circuits->for_each([&](const std::string& id, const CircuitRecord& r) {
    if (!r.draining && r.path.size() >= 2) out.emplace_back(id, r.path);
  });
  return out;
}

void CircuitManager::record_emission(std::string_view id) {
  common::Instant at = now();
  circuits->with_mut(id, [&](CircuitRecord& r) {
    r.emitted_blocks = saturating_increment(r.emitted_blocks);
    r.last_used_at = at;
  });
}

void CircuitManager::forget_identity(std::string_view identity) {
  std::size_t listed = 0;
  circuits->for_each([&](const std::string&, const CircuitRecord& r) {
    if (r.verified_identities->remove(identity)) ++listed;
  });
  if (listed > 0) quality_changed();
}

void CircuitManager::abort_tasks() {
  std::lock_guard lock(verification_tasks.mutex);
  if (verification_tasks.set) verification_tasks.set->abort_all();  // posts the aborts; runs no task here
}

}  // namespace relay_lib::circuit
