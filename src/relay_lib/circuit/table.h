// The circuit table and the state that every part of the circuit pool shares with it: the
// records by id, the hop range and capacity, the generation counters with their change
// notification, the insertion lock and the route graph behind the topology lock. The circuit
// manager is one (it adds the per-circuit maps of sessions, health, difficulty and leases); code
// that reads or counts circuits takes a table by reference and needs nothing more of the manager.
//
//   void log_pool(const circuit::CircuitTable& table) {
//     table.circuits->for_each([](const std::string& id, const circuit::CircuitRecord& r) { ... });
//   }
//   circuit::notify_state_change(table);   // after a change of the pool
//
// Lock order: topology lock, insertion lock, circuit-table shards (one at a time), the shards of
// the other per-circuit maps, then the small mutexes (session slots, session deadlines). No
// operation here waits asynchronously.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/instant.h"
#include "common/poison_mutex.h"
#include "common/sharded_map.h"
#include "relay_lib/circuit/route_graph.h"
#include "relay_lib/config/circuit_settings.h"
#include "relay_lib/dht/routing.h"
#include "relay_lib/pow/difficulty.h"

namespace common::rt {
class Notify;
}  // namespace common::rt

namespace relay_lib::circuit {

using dht::routing::RoutingEntry;
using Path = std::vector<RoutingEntry>;

inline constexpr std::uint64_t kDefaultHopMin = 1;
inline constexpr std::uint64_t kDefaultHopMax = 3;

// Two paths are equal when their identities are, hop by hop.
bool same_path(const Path& a, const Path& b);

__extension__ typedef unsigned __int128 LatencyMicros;

struct CircuitRecord {
  std::optional<LatencyMicros> latency_us;  // measured round trip, set after verification
  std::optional<std::uint64_t> draining;        // the planning generation that marked it
  common::Instant created_at;
  std::optional<common::Instant> last_used_at;
  std::optional<pow::difficulty::Difficulty> difficulty;
  std::string id;  // a random version-4 UUID's text; the table key
  Path path;       // owner, relays; at least 2 hops
  std::shared_ptr<common::ShardedSet<std::string>> verified_identities;
  std::uint64_t emitted_blocks = 0;       // saturating
  std::uint64_t acknowledged_blocks = 0;  // saturating
  std::uint64_t block_budget = 0;
  std::uint32_t session_slot = 0;
};

struct TopologyGraph {
  mutable std::shared_mutex lock;  // the circuit topology lock
  RouteGraph graph;
};

class CircuitTable {
 public:
  CircuitTable(const config::CircuitSettings& settings, common::MonotonicClock clock);
  ~CircuitTable();
  CircuitTable(const CircuitTable&) = delete;
  CircuitTable& operator=(const CircuitTable&) = delete;

  const config::CircuitSettings& settings() const { return settings_; }
  common::Instant now() const { return clock_(); }
  const common::MonotonicClock& clock() const { return clock_; }

  // min 0 counts as 1; max below min counts as min. Logged at INFO.
  void set_hop_range(std::uint64_t min, std::uint64_t max);
  std::pair<std::uint64_t, std::uint64_t> hop_range() const { return {hop_range_min.load(), hop_range_max.load()}; }
  // max(configured max_circuits, count), at least 1.
  std::uint64_t raise_capacity(std::uint64_t count);
  std::uint64_t capacity() const { return circuit_capacity.load(std::memory_order_relaxed); }
  // The setup timeout: verify_timeout_secs, 1 when 0.
  std::uint64_t setup_margin() const { return settings_.verify_timeout_secs; }
  std::uint64_t topology_generation_value() const { return topology_generation->load(); }
  // Raises quality_generation, and with it the route revision.
  void quality_changed() {
    quality_generation.fetch_add(1);
    note_route_change();
  }
  // The route revision: it moves on every change of what a route already chosen depends on (both
  // generations, a circuit's draining, removal or verified owners, a relay's difficulty policy, a
  // circuit's quarantine or reroutes, a lease published, the identities registered or their first
  // hops, and each change of the route graph: a node or link added, removed or altered; a graph
  // write that leaves it as it was, such as a handshake's links written again, does not move it).
  // It is the sum of this table's count and the graph's, each of which only grows. A sender may
  // keep what it chose while the revision reads the same; a change is counted only once the state
  // it changed is written, so a reader that sees the old revision saw the old state.
  std::uint64_t route_revision() const {
    return route_changes.load(std::memory_order_acquire) + topology_graph->graph.changes();
  }
  void note_route_change() const { route_changes.fetch_add(1, std::memory_order_acq_rel); }

  // Created at construction; shared ones may be cloned by other components.
  const std::shared_ptr<common::ShardedMap<std::string, CircuitRecord>> circuits;
  // Held to reserve a circuit for verification, to change the pool and to activate sessions.
  // Poisoned, it refuses all three ("Circuit insertion lock is unavailable" for an activation).
  // It is always taken before the session deadline lock.
  const std::shared_ptr<common::PoisonMutex> insertion_lock;
  std::atomic<std::uint64_t> hop_range_min{kDefaultHopMin};
  std::atomic<std::uint64_t> hop_range_max{kDefaultHopMax};
  std::atomic<std::uint64_t> circuit_capacity;
  const std::shared_ptr<std::atomic<std::uint64_t>> topology_generation;
  const std::shared_ptr<common::rt::Notify> topology_changed;
  std::atomic<std::uint64_t> quality_generation{0};
  std::atomic<std::uint64_t> planning_generation{0};
  const std::shared_ptr<TopologyGraph> topology_graph;

 private:
  // The route graph counts its own writes; route_revision adds the two.
  mutable std::atomic<std::uint64_t> route_changes{0};
  config::CircuitSettings settings_;
  common::MonotonicClock clock_;
};

// Raises topology_generation, then wakes every waiter of topology_changed (circuit/state_change.h
// has the waiter side).
void notify_state_change(CircuitTable& table);

}  // namespace relay_lib::circuit
