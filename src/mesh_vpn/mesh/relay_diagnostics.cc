/*
 * Keeps the latest text of each relay attempt in maps split by hash, so that writers in different
 * shards do not block each other, and folds them into one line on demand.
 */
#include "mesh_vpn/mesh/relay_diagnostics.h"

#include <algorithm>
#include <functional>
#include <mutex>

namespace mesh_vpn::mesh {

void RelayDiagnostics::record(std::string attempt, std::string diagnostic) {
  // The hash is taken before `attempt` is moved into the map, and forget() picks the shard the
  // same way, or it would miss the entry.
  Shard& shard = shards_[std::hash<std::string>{}(attempt) % kShards];
  std::unique_lock lock(shard.mutex);
  shard.entries.insert_or_assign(std::move(attempt), std::move(diagnostic));
}

void RelayDiagnostics::forget(const std::string& attempt) {
  Shard& shard = shards_[std::hash<std::string>{}(attempt) % kShards];
  std::unique_lock lock(shard.mutex);
  shard.entries.erase(attempt);
}

std::vector<std::string> labelled(std::span<const std::pair<std::string, std::string>> pairs) {
  std::vector<std::string> out;
  for (const auto& [label, detail] : pairs) out.push_back(label + " (" + detail + ")");
  return out;
}

std::string RelayDiagnostics::summary() const {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const Shard& shard : shards_) {
    // An entry recorded during the loop shows up only if its shard has not been read yet, so the
    // result is no snapshot of one instant.
    std::shared_lock lock(shard.mutex);
    entries.insert(entries.end(), shard.entries.begin(), shard.entries.end());
  }
  std::vector<std::string> lines = labelled(entries);
  if (lines.empty()) return "relay attempts produced no diagnostic";
  // Shards come in hash order; sorting makes "b (y)" and "a (x)" read "a (x), b (y)" wherever they
  // were stored.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out += ", ";
    out += line;
  }
  return out;
}

}  // namespace mesh_vpn::mesh
