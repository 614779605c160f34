// The diagnostics of the relay attempts of one VPN run, written by the relay tasks while they
// run and summed up in one line when relay readiness fails.
//
//   RelayDiagnostics d;
//   d.record("relay-3", "handshake timed out");
//   d.summary();   // "relay-3 (handshake timed out)"
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace mesh_vpn::mesh {

// One text per (label, detail) pair, in order: "label (detail)".
std::vector<std::string> labelled(std::span<const std::pair<std::string, std::string>> pairs);

class RelayDiagnostics {
 public:
  // Sets or replaces the diagnostic of an attempt.
  void record(std::string attempt, std::string diagnostic);
  // Drops the attempt's diagnostic (a relay that answered again); nothing when it has none.
  void forget(const std::string& attempt);
  // "key (diagnostic)" per entry, sorted by bytes and joined by ", "; "relay attempts produced no
  // diagnostic" when there is none. Each shard is read under its own lock, one at a time.
  std::string summary() const;

 private:
  static constexpr std::size_t kShards = 8;
  struct Shard {
    mutable std::shared_mutex mutex;
    std::map<std::string, std::string> entries;
  };
  std::array<Shard, kShards> shards_;
};

}  // namespace mesh_vpn::mesh
