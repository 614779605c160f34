#include "vantor_client_lib/network/circuits.h"

#include <boost/asio/this_coro.hpp>

#include "common/rt/task_set.h"
#include "relay_lib/dht/routing.h"
#include "vantor_client_lib/network/maintenance.h"
#include "vantor_client_lib/network/delivery_tables.h"

namespace vantor_client_lib::network::circuits {
namespace asio = boost::asio;

namespace {

void count(const common::rt::TaskSet<ProbeOutcome>::Joined& ended, std::atomic<std::uint64_t>& failures) {
  const bool failed = ended ? *ended == ProbeOutcome::Failed : ended.error().kind == common::rt::TaskFailure::Kind::Failed;
  if (failed) failures.fetch_add(1);
}

std::vector<ProbeOwner> registered_owners(const IdentityTable& manager) {
  std::vector<ProbeOwner> owners;
  manager.identities.for_each([&](const std::string& id, const IdentityEntry& e) {
    owners.push_back({.identity = id, .signing = e.identity, .entry = relay_lib::dht::routing::new_entry(id, "0.0.0.0", 0, 0)});
  });
  std::sort(owners.begin(), owners.end(), [](const ProbeOwner& a, const ProbeOwner& b) { return a.identity < b.identity; });
  return owners;
}

}  // namespace

asio::awaitable<ProbeOutcome> ping_probe(std::string circuit_id, ProbeContext context) {
  auto verifying = context.verify(std::move(circuit_id));
  co_return co_await std::move(verifying);
}

asio::awaitable<void> maintenance_task(std::vector<std::string> circuits, ProbeContext context) {
  auto executor = co_await asio::this_coro::executor;
  common::rt::TaskSet<ProbeOutcome> probes(executor);
  auto next = context.clock->now();
  for (auto& id : circuits) {
    auto waiting = context.clock->sleep_until(next);
    co_await std::move(waiting);
    // Consecutive starts at least one stagger apart, however late this one came.
    next = context.clock->now() + kProbeStagger;
    probes.spawn(ping_probe(std::move(id), context));
    while (auto ended = probes.try_join_next()) count(*ended, *context.failures);
  }
  for (;;) {
    auto ended = co_await probes.join_next();
    if (!ended) break;
    count(*ended, *context.failures);
  }
}

void verify_relay_circuits(const std::string& relay, const RelayConnection& connection, NetworkManager& manager,
                           std::uint64_t first_ping_delay_secs, bool ping_cycle) {
  (void)first_ping_delay_secs;
  auto probes = circuit_probes();
  if (ping_cycle) {
    const std::map<std::string, RelayConnection, std::less<>> through{{relay, connection}};
    for (const auto& owner : registered_owners(tables_of(manager))) ping_verification_pass(manager, owner, through, *probes);
    return;
  }
  LiveRelayMap live;
  if (auto all = live_relay_map(tables_of(manager)); all.contains(relay)) live.emplace(relay, all.at(relay));
  if (live.empty()) return;
  for (const auto& owner : registered_owners(tables_of(manager))) verify_pending_circuits(manager, owner, live, false, *probes);
}

}  // namespace vantor_client_lib::network::circuits
