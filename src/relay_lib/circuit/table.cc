#include "relay_lib/circuit/table.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/log.h"
#include "common/rt/notify.h"
#include "relay_lib/circuit/state_change.h"

namespace relay_lib::circuit {
namespace {

constexpr std::string_view kStorageTarget = "relay_lib::circuit::storage";

}  // namespace

bool same_path(const Path& a, const Path& b) {
  return std::ranges::equal(a, b, [](const RoutingEntry& x, const RoutingEntry& y) { return x.identity == y.identity; });
}

CircuitTable::CircuitTable(const config::CircuitSettings& settings, common::MonotonicClock clock)
    : circuits(std::make_shared<common::ShardedMap<std::string, CircuitRecord>>()),
      insertion_lock(std::make_shared<common::PoisonMutex>()),
      circuit_capacity(settings.circuit_target),
      topology_generation(std::make_shared<std::atomic<std::uint64_t>>(0)),
      topology_changed(std::make_shared<common::rt::Notify>()),
      topology_graph(std::make_shared<TopologyGraph>()),
      settings_(settings),
      clock_(std::move(clock)) {}

CircuitTable::~CircuitTable() = default;

void CircuitTable::set_hop_range(std::uint64_t min, std::uint64_t max) {
  std::uint64_t lo = std::max<std::uint64_t>(min, 1);
  std::uint64_t hi = std::max(max, lo);
  hop_range_min.exchange(lo);
  hop_range_max.exchange(hi);
  common::log::info(kStorageTarget, fmt::format("CircuitManager: Updated hop range to {} - {}", lo, hi));
}

std::uint64_t CircuitTable::raise_capacity(std::uint64_t count) {
  std::uint64_t value = std::max(settings_.circuit_target, count);
  circuit_capacity.store(value, std::memory_order_relaxed);
  return value;
}

void notify_state_change(CircuitTable& table) {
  table.topology_generation->fetch_add(1);
  table.note_route_change();
  table.topology_changed->notify_waiters();
}

common::rt::Notify::Waiter subscribe_state_change(CircuitTable& table) { return table.topology_changed->waiter(); }

}  // namespace relay_lib::circuit
