// A circuit pool for route tests: circuits of "owner" toward relays of the target "peer", each
// first relay with an express difficulty policy of the bits the test picks (work 8 × 2^bits), the
// target's relays in the route graph, a moved clock, and a log capture.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/result.h"
#include "relay_lib/circuit/health.h"
#include "relay_lib/circuit/identity_difficulty.h"
#include "relay_lib/circuit/pool_fixture.h"
#include "relay_lib/circuit/route/candidate.h"
#include "relay_lib/circuit/route/lease.h"
#include "relay_lib/circuit/route/selection.h"
#include "relay_lib/pow/controller.h"

namespace route_fixture {

namespace circuit = relay_lib::circuit;
namespace route = relay_lib::circuit::route;
using common::Duration;
using relay_lib::pow::difficulty::Difficulty;

inline Difficulty express(std::uint8_t bits) {
  Difficulty d = relay_lib::pow::controller::default_difficulty();
  d.n_bits = bits;
  return d;
}

// Installs a capture of the circuit targets' events while it lives.
class Capture {
 public:
  Capture() { common::log::install(*common::log::Filter::parse("off,relay_lib::circuit=info"), {sink}); }
  ~Capture() { common::log::install(*common::log::Filter::parse("off"), {}); }
  std::vector<common::log::CaptureSink::Record> records(std::string_view message) const {
    std::vector<common::log::CaptureSink::Record> out;
    for (auto& r : sink->records())
      if (r.message == message) out.push_back(r);
    return out;
  }
  std::shared_ptr<common::log::CaptureSink> sink = std::make_shared<common::log::CaptureSink>();
};

struct RoutePool : pool_fixture::Pool {
  explicit RoutePool(std::uint64_t max_circuits = 16) : Pool(max_circuits) {}

  std::string source = "owner";
  std::string target = "peer";
  std::vector<std::string> relays;  // the request's target relays

  void policy(const std::string& relay, std::uint8_t bits = 1) {
    manager->relay_difficulty_policies->insert(relay, {.work_quantum = 1u << 20, .difficulty = express(bits)});
    manager->note_route_change();  // as the policy's own writer raises it: no kept route outlives it
  }
  void attach(const std::string& relay, const std::string& address = "203.0.113.9", std::uint16_t port = 443,
              std::uint8_t kind = 1) {
    std::unique_lock lock(manager->topology_graph->lock);
    manager->topology_graph->graph.upsert_node_address(relay_lib::dht::routing::new_entry(relay, address, port, kind));
    manager->topology_graph->graph.add_link(target, relay, 1'000'000, 1);
  }
  // owner → names..., the first relay with a policy of `bits`, verified unless told otherwise;
  // the terminal relay becomes a target relay.
  std::string circuit(std::vector<std::string> names, std::optional<std::uint64_t> latency_us = std::nullopt,
                      std::uint8_t bits = 1, bool verified = true) {
    if (std::find(relays.begin(), relays.end(), names.back()) == relays.end()) relays.push_back(names.back());
    policy(names.front(), bits);
    names.insert(names.begin(), source);
    auto id = insert(names);
    if (verified) verify(id, source);
    if (latency_us) set_latency(id, *latency_us);
    return id;
  }
  void set_latency(const std::string& id, std::uint64_t us) {
    manager->circuits->with_mut(id, [&](circuit::CircuitRecord& r) { r.latency_us = us; });
    manager->note_route_change();
  }
  void edit_health(const std::string& id, const std::function<void(circuit::CircuitHealth&)>& f) {
    ASSERT_TRUE(health_entry(*manager, *manager->health, id, f));
  }
  void quarantine(const std::string& id) {
    edit_health(id, [&](circuit::CircuitHealth& h) { h.retry_at = clock.now; });
  }
  // Something route selection weighs changed: every lease is looked at again.
  void touch() { manager->quality_changed(); }

  route::RouteRequest request() const {
    return {.source = source, .target = target, .target_relays = relays, .payload_bytes = 100,
            .difficulty = relay_lib::pow::controller::default_difficulty()};
  }
  common::Result<circuit::RouteLease, std::string> select(const std::optional<circuit::RouteLease>& held = std::nullopt) {
    return select_route(*manager, request(), held);
  }
  circuit::RouteKey key() const { return route::route_key(source, target); }
  std::optional<circuit::RouteLease> cached() { return manager->route_leases->get(key()); }
};

}  // namespace route_fixture
