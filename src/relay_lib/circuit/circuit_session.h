// The installed hop sessions of one verified circuit: the path they were set up over, one
// LiveSession per relay hop in hop order, the circuit revision they were established for, and
// the flag that retirement clears (a routed envelope is never finished over retired sessions).
//
//   auto set = std::make_shared<circuit::CircuitSession>(path, std::move(hops), revision);
//   set->active.store(false);   // retired
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "relay_lib/crypto/asymmetric/session_authentication/session_authentication.h"
#include "relay_lib/dht/routing.h"

namespace relay_lib::circuit {

struct CircuitSession {
  CircuitSession(std::vector<dht::routing::RoutingEntry> over, std::vector<std::shared_ptr<crypto::asymmetric::session_authentication::LiveSession>> sessions,
                 std::uint64_t at_revision)
      : path(std::move(over)), hops(std::move(sessions)), revision(at_revision) {}

  std::vector<dht::routing::RoutingEntry> path;
  std::vector<std::shared_ptr<crypto::asymmetric::session_authentication::LiveSession>> hops;  // relay hops, in order
  std::uint64_t revision = 0;
  std::atomic<bool> active{true};

  // The smallest hop session deadline; none for no hops.
  std::optional<common::Instant> earliest_deadline() const {
    std::optional<common::Instant> earliest;
    for (const auto& hop : hops)
      if (hop && (!earliest || hop->deadline() < *earliest)) earliest = hop->deadline();
    return earliest;
  }

  // Every hop session is fresh at `now` (false for no hops).
  bool all_fresh(common::Instant now) const {
    if (hops.empty()) return false;
    for (const auto& hop : hops)
      if (!hop || !hop->is_fresh(now)) return false;
    return true;
  }
};

}  // namespace relay_lib::circuit
