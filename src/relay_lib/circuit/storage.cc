#include "relay_lib/circuit/storage.h"

#include <limits>
#include <mutex>
#include <tuple>
#include <unordered_set>

#include "common/rt/notify.h"
#include "common/log.h"
#include "common/uuid.h"
#include "relay_lib/circuit/health.h"
#include "relay_lib/circuit/manager.h"
#include "relay_lib/circuit/route/lease.h"

namespace relay_lib::circuit {
namespace {


bool valid_path(const Path& path) {
  if (path.size() < 2) return false;
  std::unordered_set<std::string_view> seen;
  seen.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0 && path[i].node_kind != dht::routing::kRelay) return false;
    if (!seen.insert(path[i].identity).second) return false;
  }
  return true;
}

bool restricted(InsertMode mode) { return mode == InsertMode::Add || mode == InsertMode::Replace; }

std::optional<std::string> find_equal(const CircuitManager& manager, const Path& path) {
  std::optional<std::string> found;
  manager.circuits->for_each([&](const std::string& id, const CircuitRecord& r) {
    if (!same_path(r.path, path)) return true;
    found = id;
    return false;
  });
  return found;
}

}  // namespace

std::size_t CircuitStorage::count_circuits(const CircuitManager& manager) { return manager.circuits->size(); }

std::optional<std::string> CircuitStorage::find_by_endpoints(const CircuitManager& manager, std::string_view owner,
                                                             std::string_view terminal) {
  std::optional<std::string> found;
  manager.circuits->for_each([&](const std::string& id, const CircuitRecord& r) {
    if (r.draining || r.path.empty() || r.path.front().identity != owner || r.path.back().identity != terminal) return true;
    found = id;
    return false;
  });
  return found;
}

std::set<std::string> CircuitStorage::leased_circuits(CircuitManager& manager) {
  std::set<std::string> out;
  manager.route_leases->for_each([&](const RouteKey&, const RouteLease& lease) { out.insert(lease.circuit_id); });
  return out;
}

std::optional<std::string> CircuitStorage::select_eviction_victim(const CircuitManager& manager, const Path& path,
                                                                  InsertMode mode, const std::set<std::string>& leased) {
  std::optional<std::string> victim;
  std::tuple<int, common::Instant> best{};
  manager.circuits->for_each([&](const std::string& id, const CircuitRecord& r) {
    if (restricted(mode)) {
      if (r.path.empty() || r.path.front().identity != path.front().identity || r.path.size() <= path.size()) return;
      if (leased.contains(id) || manager.verification_reservations->contains(id)) return;
    }
    int cls = r.draining ? 0 : (r.verified_identities->empty() ? 1 : 2);
    std::tuple<int, common::Instant> key{cls, r.last_used_at.value_or(r.created_at)};
    if (!victim || key < best) {  // on equal keys the first met stays
      victim = id;
      best = key;
    }
  });
  return victim;
}

std::optional<std::uint32_t> CircuitStorage::allocate_slot(SlotNumberPool& state, std::uint64_t limit) {
  constexpr std::uint64_t cap = std::numeric_limits<std::uint32_t>::max();
  return state.allocate(static_cast<std::uint32_t>(limit > cap ? cap : limit));
}

std::optional<std::string> CircuitStorage::insert_circuit(CircuitManager& manager, Path path, InsertMode mode) {
  common::PoisonGuard insertion(*manager.insertion_lock);
  if (insertion.poisoned()) {
    common::log::warn("relay_lib::circuit::storage", "Circuit insertion lock poisoned; refusing to mutate circuit pool");
    return std::nullopt;
  }
  if (!valid_path(path)) return std::nullopt;
  std::uint64_t relay_hops = path.size() - 1;
  if (relay_hops < manager.hop_range_min.load() || relay_hops > manager.hop_range_max.load()) return std::nullopt;

  if (auto equal = find_equal(manager, path)) return equal;
  if (mode == InsertMode::ReuseOrAdd)
    if (auto reuse = find_by_endpoints(manager, path.front().identity, path.back().identity)) return reuse;

  std::uint64_t capacity = manager.capacity();
  bool below = count_circuits(manager) < capacity;
  bool evict = false;
  if (below) {
    evict = mode == InsertMode::Replace || mode == InsertMode::Rotate;
  } else {
    if (mode == InsertMode::AddIfRoom) return std::nullopt;
    evict = true;
  }
  if (evict) {
    std::set<std::string> leased;
    if (restricted(mode)) leased = leased_circuits(manager);
    auto victim = select_eviction_victim(manager, path, mode, leased);
    if (!victim) return std::nullopt;
    (void)remove_circuit(manager, *victim);
  }

  std::string id = common::uuid::to_string(common::uuid::random_v4());
  std::optional<std::uint32_t> slot;
  {
    std::lock_guard slots(manager.session_slots.mutex);
    slot = allocate_slot(manager.session_slots.state, capacity);
  }
  if (!slot) return std::nullopt;

  CircuitRecord record{
      .latency_us = std::nullopt,
      .draining = std::nullopt,
      .created_at = manager.now(),
      .last_used_at = std::nullopt,
      .difficulty = std::nullopt,
      .id = id,
      .path = std::move(path),
      .verified_identities = std::make_shared<common::ShardedSet<std::string>>(),
      .emitted_blocks = 0,
      .acknowledged_blocks = 0,
      .block_budget = manager.settings().circuit_max_blocks,
      .session_slot = *slot,
  };
  manager.circuits->insert(id, std::move(record));
  manager.topology_generation->fetch_add(1);
  manager.note_route_change();
  manager.topology_changed->notify_waiters();
  return id;
}

std::optional<CircuitRecord> CircuitStorage::remove_circuit(CircuitManager& manager, std::string_view id) {
  manager.invalidate_session(id);
  auto removed = manager.circuits->remove(id);
  if (!removed) return std::nullopt;
  (void)manager.health->remove(id);
  // A route kept over it is chosen again at its next packet.
  manager.note_route_change();
  // Circuit ids are never reused: the revision of a removed circuit is never read again (a
  // lookup of the id answers none), so it goes with the circuit instead of piling up.
  (void)manager.revisions.remove(id);
  {
    std::lock_guard slots(manager.session_slots.mutex);
    manager.session_slots.state.release(removed->session_slot);
  }
  return removed;
}

std::size_t CircuitStorage::remove_circuits_through_relay(CircuitManager& manager, std::string_view relay) {
  std::vector<std::string> ids;
  manager.circuits->for_each([&](const std::string& id, const CircuitRecord& r) {
    if (r.path.size() >= 2 && r.path[1].identity == relay) ids.push_back(id);
  });
  for (const auto& id : ids) (void)remove_circuit(manager, id);
  return ids.size();
}

void CircuitManager::add_verified_identity(std::string_view id, std::string_view identity) {
  bool added = false;
  circuits->with(id, [&](const CircuitRecord& r) { added = r.verified_identities->try_insert(std::string(identity), {}); });
  if (added) quality_changed();
}

void CircuitManager::record_acknowledgement(std::string_view id) {
  circuits->with_mut(id, [](CircuitRecord& r) {
    if (r.acknowledged_blocks != std::numeric_limits<std::uint64_t>::max()) ++r.acknowledged_blocks;
  });
}

}  // namespace relay_lib::circuit
