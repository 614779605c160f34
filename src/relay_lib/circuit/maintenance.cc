#include "relay_lib/circuit/maintenance.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "relay_lib/circuit/health.h"
#include "relay_lib/circuit/identity_difficulty.h"
#include "relay_lib/circuit/manager.h"
#include "relay_lib/circuit/storage.h"

namespace relay_lib::circuit {
namespace {

using NameSet = RouteGraph::NameSet;
using Names = std::vector<std::string>;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

Names names_of(const Path& path) {
  Names names;
  names.reserve(path.size());
  for (const auto& hop : path) names.push_back(hop.identity);
  return names;
}

// Which first relays and middle relays the paths toward each terminal relay use, within one run.
struct Coverage {
  struct Terminal {
    NameSet first_relays;
    NameSet middle_relays;
  };
  std::unordered_map<std::string, Terminal> by_terminal;

  void record(const Path& path) {
    if (path.size() < 2) return;
    Terminal& t = by_terminal[path.back().identity];
    t.first_relays.insert(path[1].identity);
    for (std::size_t i = 2; i + 1 < path.size(); ++i) t.middle_relays.insert(path[i].identity);
  }
  const Terminal* find(const std::string& terminal) const {
    auto it = by_terminal.find(terminal);
    return it == by_terminal.end() ? nullptr : &it->second;
  }
};

// A middle relay of `path` (entries 2 to n − 2) is among `middles`.
bool reuses_middle(const Path& path, const NameSet& middles) {
  for (std::size_t i = 2; i + 1 < path.size(); ++i)
    if (middles.contains(path[i].identity)) return true;
  return false;
}

}  // namespace

void CircuitManager::retire_aged_circuits(std::uint64_t generation) {
  const std::size_t count = circuits->size();
  if (count == 0) return;
  const common::Instant at = now();
  bool drained = false;
  circuits->for_each_mut([&](const std::string&, CircuitRecord& r) {
    if (r.draining) return;
    bool drain = r.emitted_blocks >= r.block_budget;
    if (!drain) {
      const bool verified = r.verified_identities && !r.verified_identities->empty();
      const std::uint64_t limit = verified ? maintenance::kVerifiedAgeLimitSecs : maintenance::kUnverifiedAgeLimitSecs;
      drain = at.saturating_duration_since(r.created_at).secs() >= limit;
    }
    if (drain) r.draining = generation;
    drained = drained || drain;
  });
  // A draining circuit carries no new route: one kept over it is chosen again at its next packet.
  if (drained) note_route_change();
  // Only circuits that began to drain in an earlier run leave, at most half the pool per run.
  std::vector<std::string> earlier;
  circuits->for_each([&](const std::string& id, const CircuitRecord& r) {
    if (r.draining && *r.draining < generation) earlier.push_back(id);
  });
  const std::size_t removals = std::min(std::max<std::size_t>(1, count / 2), earlier.size());
  for (std::size_t i = 0; i < removals; ++i) (void)CircuitStorage::remove_circuit(*this, earlier[i]);
}

std::uint64_t CircuitManager::count_relay_circuits(std::string_view owner) const {
  std::uint64_t n = 0;
  circuits->for_each([&](const std::string&, const CircuitRecord& r) {
    if (!r.draining && !r.path.empty() && r.path[0].identity == owner) ++n;
  });
  return n;
}

void CircuitManager::trim_relay_circuits(std::string_view owner, std::uint64_t share) {
  struct TrimRecord {
    int rank;  // 0 draining, 1 without verified identities, 2 the rest
    common::Instant last_activity;
    std::string id;
  };
  std::vector<TrimRecord> records;
  circuits->for_each([&](const std::string& id, const CircuitRecord& r) {
    if (r.path.empty() || r.path[0].identity != owner) return;
    const int rank = r.draining ? 0 : (!r.verified_identities || r.verified_identities->empty() ? 1 : 2);
    records.push_back({rank, r.last_used_at.value_or(r.created_at), id});
  });
  if (records.size() <= share) return;
  std::ranges::sort(records, {}, [](const TrimRecord& t) { return std::tie(t.rank, t.last_activity); });
  for (std::size_t i = 0; i < records.size() - share; ++i) (void)CircuitStorage::remove_circuit(*this, records[i].id);
}

std::uint64_t CircuitManager::ensure_relay_circuits(std::string_view owner, std::uint64_t share) {
  if (const std::uint64_t count = count_relay_circuits(owner); count >= share) return count;
  return plan_relay_circuits(owner, share, false);
}

std::optional<Path> CircuitManager::propose_relay_path(const RouteGraph& graph, std::string_view owner,
                                                       std::string_view terminal, const NameSet& first_relays,
                                                       const NameSet* avoid,
                                                       const std::set<std::vector<std::string>>& avoided_paths) const {
  const std::uint64_t min_capacity = settings().min_required_bps;
  const auto [hop_min, hop_max] = hop_range();
  auto names = graph.find_path(owner, terminal, min_capacity, hop_max, &first_relays, avoid);
  if (!names || names->size() - 1 < hop_min || avoided_paths.contains(*names)) return std::nullopt;
  Path path;
  path.reserve(names->size());
  for (const auto& name : *names) {
    const RoutingEntry* entry = graph.node(name);
    if (!entry) return std::nullopt;
    path.push_back(*entry);
  }
  if (path.size() < 2 || !relay_difficulty_policies->contains(std::string_view(path[1].identity))) return std::nullopt;
  return path;
}

std::uint64_t CircuitManager::plan_relay_circuits(std::string_view owner, std::uint64_t share, bool forced) {
  const std::uint64_t capacity = this->capacity();
  auto full = [&] { return circuits->size() >= capacity; };
  if (!forced && (count_relay_circuits(owner) >= share || full())) return topology_generation->load();

  std::vector<Path> plan;
  {
    std::shared_lock topology(topology_graph->lock);
    const RouteGraph& graph = topology_graph->graph;
    Names first_relays;
    relay_difficulty_policies->for_each(
        [&](const std::string& name, const identity_difficulty::RelayDifficultyPolicy&) { first_relays.push_back(name); });
    std::ranges::sort(first_relays);
    const NameSet allowed_first(first_relays.begin(), first_relays.end());

    Names candidates;
    if (!full()) {
      for (const auto& [name, entry] : graph.nodes())
        if (entry.node_kind == dht::routing::kRelay) candidates.push_back(name);
    } else {
      for (const auto& name : first_relays)
        if (graph.node(name)) candidates.push_back(name);
    }
    std::erase_if(candidates, [&](const std::string& name) { return name == owner || !graph.has_usable_address(name); });
    std::ranges::sort(candidates);
    const std::uint64_t attempt_limit = saturating_add(candidates.size(), capacity > std::numeric_limits<std::uint64_t>::max() / 2
                                                                              ? std::numeric_limits<std::uint64_t>::max()
                                                                              : 2 * capacity);
    std::uint64_t attempts = candidates.size();

    // What the owner's circuits already give: draining and quarantined paths are not planned
    // again; verified ones count as coverage.
    std::set<Names> avoided;
    Coverage coverage;
    std::vector<std::pair<std::string, CircuitRecord>> owned;
    circuits->for_each([&](const std::string& id, const CircuitRecord& r) {
      if (!r.path.empty() && r.path[0].identity == owner) owned.emplace_back(id, r);
    });
    for (const auto& [id, r] : owned) {
      bool quarantined = false;
      health->with(std::string_view(id), [&](const CircuitHealth& h) { quarantined = h.retry_at.has_value(); });
      if (r.draining || quarantined) avoided.insert(names_of(r.path));
      else if (r.verified_identities && r.verified_identities->contains(owner)) coverage.record(r.path);
    }

    auto take = [&](Path path) {
      coverage.record(path);
      plan.push_back(std::move(path));
    };
    // First pass: one path to every terminal relay not covered yet.
    for (const auto& terminal : candidates) {
      if (coverage.find(terminal)) continue;
      if (auto path = propose_relay_path(graph, owner, terminal, allowed_first, nullptr, avoided)) take(std::move(*path));
    }
    // Second pass: a second first relay for every terminal relay, through other middle relays
    // where the graph has them.
    const NameSet no_relays;
    bool exhausted = false;
    for (const auto& terminal : candidates) {
      if (exhausted) break;
      std::optional<Path> fallback;
      for (const auto& first : first_relays) {
        const Coverage::Terminal* covered = coverage.find(terminal);
        if (covered && (covered->first_relays.size() >= 2 ||
                        (covered->first_relays.size() == 1 && covered->first_relays.contains(first))))
          continue;
        if (attempts >= attempt_limit) {
          fallback.reset();
          exhausted = true;
          break;
        }
        const NameSet only{first};
        const NameSet& middles = covered ? covered->middle_relays : no_relays;
        auto path = propose_relay_path(graph, owner, terminal, only, &middles, avoided);
        if (!path) path = propose_relay_path(graph, owner, terminal, only, nullptr, avoided);
        if (path) {
          if (covered && reuses_middle(*path, covered->middle_relays)) {
            if (!fallback) fallback = std::move(path);
          } else {
            take(std::move(*path));
          }
        }
        ++attempts;
      }
      if (exhausted) break;
      const Coverage::Terminal* covered = coverage.find(terminal);
      if (fallback && !(covered && covered->first_relays.size() >= 2)) take(std::move(*fallback));
    }
  }

  for (auto& path : plan) {
    if (!forced && (count_relay_circuits(owner) >= share || full())) break;
    (void)CircuitStorage::insert_circuit(*this, std::move(path), forced ? InsertMode::Replace : InsertMode::Add);
  }
  return topology_generation->load();
}

namespace maintenance {

std::vector<std::pair<std::string, std::uint64_t>> owner_shares(std::vector<std::string> owners, std::uint64_t capacity) {
  std::ranges::sort(owners);
  owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
  std::vector<std::pair<std::string, std::uint64_t>> shares;
  const std::uint64_t k = owners.size();
  for (std::uint64_t i = 0; i < k; ++i)
    shares.emplace_back(std::move(owners[i]), capacity / k + (i < capacity % k ? 1 : 0));
  return shares;
}

std::vector<std::pair<std::string, std::uint64_t>> run_planning(CircuitManager& manager, std::vector<std::string> owners) {
  std::ranges::sort(owners);
  owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
  manager.raise_capacity(owners.size());
  std::uint64_t generation = manager.planning_generation.load();
  while (generation != std::numeric_limits<std::uint64_t>::max() &&
         !manager.planning_generation.compare_exchange_weak(generation, generation + 1)) {
  }
  if (generation != std::numeric_limits<std::uint64_t>::max()) ++generation;
  manager.retire_aged_circuits(generation);
  auto shares = owner_shares(std::move(owners), manager.capacity());
  for (const auto& [owner, share] : shares) manager.trim_relay_circuits(owner, share);
  for (const auto& [owner, share] : shares) (void)manager.ensure_relay_circuits(owner, share);
  bool moved = false;
  {
    std::lock_guard lock(manager.planning_state.mutex);
    const std::pair now{manager.topology_generation->load(), manager.quality_generation.load()};
    moved = manager.planning_state.seen != now;
    manager.planning_state.seen = now;
  }
  if (moved)
    for (const auto& [owner, share] : shares) (void)manager.plan_relay_circuits(owner, share, true);
  return shares;
}

}  // namespace maintenance
}  // namespace relay_lib::circuit
