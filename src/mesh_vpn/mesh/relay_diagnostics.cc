#include "mesh_vpn/mesh/relay_diagnostics.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <vector>

namespace mesh_vpn::mesh {

void RelayDiagnostics::record(std::string attempt, std::string diagnostic) {
  Shard& shard = shards_[std::hash<std::string>{}(attempt) % kShards];
  std::unique_lock lock(shard.mutex);
  shard.entries.insert_or_assign(std::move(attempt), std::move(diagnostic));
}

std::string RelayDiagnostics::summary() const {
  std::vector<std::string> lines;
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.mutex);
    for (const auto& [attempt, diagnostic] : shard.entries) lines.push_back(attempt + " (" + diagnostic + ")");
  }
  if (lines.empty()) return "relay attempts produced no diagnostic";
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out += ", ";
    out += line;
  }
  return out;
}

}  // namespace mesh_vpn::mesh
