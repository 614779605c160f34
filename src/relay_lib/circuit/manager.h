// The circuit manager: the relay client's pool of circuits, the circuit table (table.h: the
// records with their capacity and hop range, the generation counters with their change
// notification, the route graph behind the topology lock) with the per-circuit maps beside it.
// One exists per relay client, behind a shared handle; every circuit operation of the relay
// client reaches the pool through it.
//
//   auto manager = std::make_shared<circuit::CircuitManager>(circuit::manager_settings(config));
//   auto id = circuit::CircuitStorage::insert_circuit(*manager, path, circuit::InsertMode::Add);
//   if (auto session = circuit::session_lookup(*manager, *id)) use(*session);
//   auto waiter = circuit::subscribe_state_change(*manager);   // state_change.h; then co_await waiter.wait()
//
// The lock order is the table's (table.h). No operation here waits asynchronously.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/cache.h"
#include "common/instant.h"
#include "common/poison_mutex.h"
#include "common/result.h"
#include "common/sharded_map.h"
#include "relay_lib/circuit/circuit_session.h"
#include "relay_lib/circuit/pending_verification.h"
#include "relay_lib/circuit/route_graph.h"
#include "relay_lib/circuit/slot_number_pool.h"
#include "relay_lib/circuit/table.h"
#include "relay_lib/pow/policy.h"

namespace common::rt {
class Notify;
class Semaphore;
template <typename T>
class TaskSet;
}  // namespace common::rt

namespace relay_lib::config {
struct NetworkConfig;
}  // namespace relay_lib::config

namespace relay_lib::circuit::route {
struct RouteBalancers;
struct RouteLeases;
}  // namespace relay_lib::circuit::route

namespace relay_lib::circuit {
struct HealthRecords;
struct IdentityBandwidthStore;
struct TargetBackoffs;
}  // namespace relay_lib::circuit

namespace relay_lib::circuit::identity_difficulty {
struct IdentityDemands;
struct RelayDifficultyPolicy;
}  // namespace relay_lib::circuit::identity_difficulty

namespace relay_lib::circuit {

inline constexpr std::size_t kRouteLeaseCapacity = 2'048;
inline constexpr std::uint64_t kRouteLeaseIdleSecs = 600;

class CircuitManager;

// Who else hears of the outcomes of circuit verifications, after the circuit's health record has
// taken them (its round-trip estimate and probe scheduling are the manager's own).
class VerificationRecorder {
 public:
  virtual ~VerificationRecorder() = default;
  // A committed verification: its finish round trip, and whether the owner was newly verified.
  virtual void record_verification_success(CircuitManager& manager, std::string_view id, LatencyMicros round_trip_us,
                                           bool owner_is_new) = 0;
  // A verification failed without a path failure.
  virtual void record_probe_miss(CircuitManager& manager, std::string_view id) = 0;
  // A verification that started at `start` ended without an answer from every recipient.
  virtual void record_probe_failure(CircuitManager& manager, std::string_view id, common::Instant start) = 0;
};

// What the manager takes from the network configuration.
struct ManagerSettings {
  config::CircuitSettings circuits;
  // The per-command policy, or the display text of the error that kept it from being built.
  std::variant<std::shared_ptr<const pow::policy::PowPolicy>, std::string> command_difficulty;
  double scaling_target_bps = 0;  // the rate the relay clients announce is taken from it
};
// The settings of the network configuration's routing, difficulty and scaling sections.
ManagerSettings manager_settings(const config::NetworkConfig& config);

class CircuitManager : public CircuitTable {
 public:
  explicit CircuitManager(ManagerSettings settings, common::MonotonicClock clock = common::Instant::now);
  ~CircuitManager();

  // True when session_lookup gives a session.
  bool has_live_session(std::string_view id);
  // Removes the circuit's session (retired), clears its verified identities, raises its revision
  // and wakes every waiter of topology_changed; nothing at all when it had no session.
  void invalidate_session(std::string_view id);
  // The session's revision as of now: none for an unknown or draining circuit; created as 0.
  std::optional<std::uint64_t> circuit_revision(std::string_view id);
  // Removes the circuit's session, clears its active flag and its deadline entry (that entry is
  // left alone when the deadline lock is poisoned); the session removed, if any.
  std::shared_ptr<CircuitSession> retire_sessions(std::string_view id);
  // Installs a verified circuit's sessions and records their earliest deadline. False, and
  // nothing installed, when the deadline lock is poisoned.
  [[nodiscard]] bool install_session(std::string_view id, std::shared_ptr<CircuitSession> session);
  // A copy of the circuit's hops; none for an unknown circuit.
  std::optional<Path> circuit_path(std::string_view id) const;
  // The circuit's session slot; none for an unknown circuit.
  std::optional<std::uint32_t> session_slot(std::string_view id) const;
  // The circuit is present, not draining, and verified for `owner`.
  bool circuit_has_key(std::string_view id, std::string_view owner) const;
  // The commit of a verification: false, changing nothing, for an unknown or draining circuit or
  // a revision other than `revision`; otherwise adds `owner` to the verified identities, records
  // the success in the circuit's health and gives true. Takes the topology lock (the health side
  // looks up target relays), so it is never called under the insertion lock.
  bool verify_setup(std::string_view id, std::string_view owner, std::uint64_t revision, LatencyMicros round_trip_us);
  // verify_setup in its two halves, for a verification that commits under the insertion lock: the
  // commit (whether the owner was newly verified; none when refused), then, once the lock is
  // released, the success recorded in the health and told to the verification recorder.
  std::optional<bool> commit_setup(std::string_view id, std::string_view owner, std::uint64_t revision);
  void record_setup_success(std::string_view id, LatencyMicros round_trip_us, bool owner_is_new);
  bool check_session_fresh(std::string_view id, const std::shared_ptr<CircuitSession>& session);
  bool circuit_usable_for(std::string_view id, std::string_view identity, std::string_view target);

  // Path planning (path_planning.cc): the cheapest path of the route graph from the source
  // through a relay with a difficulty policy to `relay`, within the hop range and the configured
  // minimum link capacity, registered as a circuit (a new one or the equal one circuit insertion
  // reuses); none when no such path exists or insertion refuses it.
  std::optional<std::string> plan_circuit_to_relay(std::string_view source, std::string_view relay);

  // Route eligibility, selection, publication, preparation and the topology checks are route/'s
  // (eligibility.h, selection.h, observation.h, preparation.h, topology.h).

  // Pool maintenance (maintenance.cc), run by the planning step. Marks exhausted and aged
  // circuits draining at planning generation `generation` and removes some that earlier runs marked.
  void retire_aged_circuits(std::uint64_t generation);
  // The owner's circuits that are not draining.
  std::uint64_t count_relay_circuits(std::string_view owner) const;
  // Removes the owner's circuits beyond `share`: draining first, then unverified, least recently
  // active first.
  void trim_relay_circuits(std::string_view owner, std::uint64_t share);
  // Plans only while the owner has fewer than `share` circuits; the count, or planning's result.
  std::uint64_t ensure_relay_circuits(std::string_view owner, std::uint64_t share);
  // Plans circuits to every uncovered terminal relay, then through second first relays; `forced`
  // plans and inserts (Replace) whatever the counts. The topology generation at the end.
  std::uint64_t plan_relay_circuits(std::string_view owner, std::uint64_t share, bool forced);
  // One planned path from the owner to `terminal` (owner first) over `graph`, which the caller
  // holds under the topology lock: the cheapest within the hop range and the minimum link
  // capacity, its first link into `first_relays`, its inner nodes outside `avoid`, its first
  // relay with a difficulty policy, and none of `avoided_paths`; none when no path qualifies.
  std::optional<Path> propose_relay_path(const RouteGraph& graph, std::string_view owner, std::string_view terminal,
                                         const RouteGraph::NameSet& first_relays, const RouteGraph::NameSet* avoid,
                                         const std::set<std::vector<std::string>>& avoided_paths) const;

  // The pool's own bookkeeping (manager.cc); circuit health and acknowledgement time-outs are
  // health.h's.
  bool has_circuit_from(std::string_view owner) const;
  std::vector<CircuitRecord> collect_circuits() const;
  std::vector<std::pair<std::string, Path>> collect_routes() const;
  void record_emission(std::string_view id);
  void forget_identity(std::string_view identity);
  void add_verified_identity(std::string_view id, std::string_view identity);
  void record_acknowledgement(std::string_view id);
  void abort_tasks();

  struct PlanningState {
    std::mutex mutex;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> seen;  // (topology, quality)
  } planning_state;
  common::ShardedMap<std::string, std::uint64_t> revisions;
  common::ShardedMap<std::string, std::shared_ptr<CircuitSession>> sessions;
  // Each circuit with a session, under the earliest deadline of its sessions. Held for one map
  // update at a time, never while waiting; poisoned, it refuses new entries ("Circuit session
  // deadline state unavailable") and removals are skipped.
  struct SessionDeadlines {
    common::PoisonMutex mutex;
    std::map<common::Instant, std::set<std::string>> by_deadline;
  } session_deadlines;
  struct SessionSlots {
    std::mutex mutex;
    SlotNumberPool state;
  } session_slots;
  const std::shared_ptr<common::ShardedSet<std::string>> verification_reservations;
  // The setup responses awaited by running phase exchanges, by request id.
  const std::shared_ptr<PendingCircuitVerification> pending_exchanges;
  struct LastSuccess {
    std::mutex mutex;
    std::optional<common::Instant> at;
  } last_verification_success;
  struct WorkRate {
    std::mutex mutex;
    std::optional<double> argon2_secs_per_unit;
    std::optional<double> express_secs_per_unit;
  } work_rate;
  // The verification probes the relay client runs in the background. The set is made by the
  // first one started (on its executor, common/rt/task_set.h); abort_tasks aborts every one.
  // `probing` holds the circuits of the probes that have not ended: one probe per circuit.
  struct Tasks {
    common::PoisonMutex mutex;
    std::unique_ptr<common::rt::TaskSet<void>> set;
    std::shared_ptr<common::ShardedSet<std::string>> probing = std::make_shared<common::ShardedSet<std::string>>();
  } verification_tasks;
  // Every circuit's health record and the targets' backoff levels (health.h has the operations).
  const std::unique_ptr<HealthRecords> health;
  const std::unique_ptr<TargetBackoffs> target_backoff;
  struct HealthDeadline {
    std::mutex mutex;
    std::optional<common::Instant> at;
  } health_deadline;
  const std::unique_ptr<common::rt::Notify> health_deadline_changed;
  const std::unique_ptr<common::rt::Notify> health_changed;
  const std::unique_ptr<common::rt::Notify> probe_wanted;
  // Relay reports (relay, unreachable identity) already acted on.
  common::Cache<std::array<std::uint8_t, 32>, std::monostate> relay_report_dedup;
  // The relays' demands of local identities and their difficulty policies (identity_difficulty.h
  // has the operations).
  const std::unique_ptr<identity_difficulty::IdentityDemands> identity_difficulty;
  const std::shared_ptr<common::ShardedMap<std::string, identity_difficulty::RelayDifficultyPolicy>>
      relay_difficulty_policies;
  // The per-command policy, or the display text of the error that kept it from being built.
  const std::variant<std::shared_ptr<const pow::policy::PowPolicy>, std::string> command_difficulty;
  // Background verifications running at once: twice the processor count (2 when unknown).
  const std::shared_ptr<common::rt::Semaphore> verification_permits;
  // The routes' leases (route/lease.h).
  const std::unique_ptr<route::RouteLeases> route_leases;
  // Each route's difficulty balancer, behind the mutex route selection holds (capacity: the
  // circuit capacity at construction).
  const std::unique_ptr<route::RouteBalancers> balancer_cache;
  // The wall clock that stamps lease publications (set before the manager is shared).
  std::function<std::chrono::system_clock::time_point()> wall_clock = [] { return std::chrono::system_clock::now(); };
  const std::shared_ptr<IdentityBandwidthStore> bandwidth_policy;
  // Set once before the manager is shared: told of each verification outcome after the circuit's
  // health has taken it (null: nobody else is told).
  std::shared_ptr<VerificationRecorder> verification_recorder;
  const double scaling_target_bps;
};

// The circuit's session while it is still valid; otherwise none, and the session is invalidated.
std::shared_ptr<CircuitSession> session_lookup(CircuitManager& manager, std::string_view id);

}  // namespace relay_lib::circuit
