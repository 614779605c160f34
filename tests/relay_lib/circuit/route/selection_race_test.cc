// Route selection from several threads at once (run once more under ThreadSanitizer): one route
// is decided once, and selections go on while circuits come, go and change quality.
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "relay_lib/circuit/identity_difficulty.h"
#include "relay_lib/circuit/route/candidate.h"
#include "relay_lib/circuit/route/lease.h"
#include "relay_lib/circuit/route/preparation.h"
#include "relay_lib/circuit/route/route_fixture.h"
#include "relay_lib/circuit/route/selection.h"
#include "relay_lib/circuit/route/topology.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"

namespace route_selection_race_test {

using namespace route_fixture;

TEST(RouteSelectionRace, EightThreadsSelectingANewRouteGetOneLeaseAndOneEvent) {
  Capture capture;
  RoutePool p;
  p.circuit({"r1", "t1"}, 40'000);
  p.circuit({"r2", "t1"}, 40'000);
  std::vector<std::string> chosen(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < chosen.size(); ++t)
    threads.emplace_back([&, t] { chosen[t] = p.select().value_or(circuit::RouteLease{}).circuit_id; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(chosen.begin(), chosen.end()).size(), 1u);
  EXPECT_FALSE(chosen[0].empty());
  EXPECT_EQ(capture.records("Authenticated route lease changed").size(), 1u);
}

TEST(RouteSelectionRace, SelectionsWhileCircuitsComeGoAndChange) {
  RoutePool p(64);
  for (int i = 0; i < 4; ++i) p.circuit({"r" + std::to_string(i), "t1"}, 30'000 + i * 1'000);
  const std::vector<std::string> relays{"t1"};
  std::atomic<bool> stop{false};
  std::atomic<int> leases{0};
  std::vector<std::thread> selectors;
  for (int t = 0; t < 4; ++t) {
    selectors.emplace_back([&, t] {
      const std::string target = "peer" + std::to_string(t % 2);
      for (int i = 0; i < 200; ++i) {
        circuit::route::RouteRequest request{.source = "owner", .target = target, .target_relays = relays,
                                             .payload_bytes = 10, .difficulty = express(1)};
        auto lease = select_route(*p.manager, request, std::nullopt);
        if (lease) {
          ++leases;
        } else {
          // The only failures possible here: the circuit went between selection and publication,
          // or no circuit was left at that moment.
          EXPECT_TRUE(lease.error() == "selected circuit was removed before lease publication" ||
                      lease.error().starts_with("no verified circuit reaches the target's relays"))
              << lease.error();
        }
      }
    });
  }
  std::thread churn([&] {
    for (int i = 0; i < 100; ++i) {
      auto id = circuit::CircuitStorage::insert_circuit(
          *p.manager, pool_fixture::path({"owner", "x" + std::to_string(i), "t1"}), circuit::InsertMode::Add);
      if (id) {
        p.manager->relay_difficulty_policies->insert("x" + std::to_string(i), {.work_quantum = 1, .difficulty = express(1)});
        p.manager->add_verified_identity(*id, "owner");
        p.manager->circuits->with_mut(*id, [&](circuit::CircuitRecord& r) { r.latency_us = 20'000 + i; });
      }
      if (i % 3 == 0) {
        auto routes = p.manager->collect_routes();
        if (!routes.empty()) (void)circuit::CircuitStorage::remove_circuit(*p.manager, routes.front().first);
      }
      p.manager->quality_generation.fetch_add(1);
    }
  });
  churn.join();
  for (auto& t : selectors) t.join();
  EXPECT_GT(leases.load(), 0);
}

// A sender's kept route read while another thread quarantines its circuit and lifts the
// quarantine again: a choice made wholly inside a quarantine never names that circuit.
TEST(RouteSelectionRace, AKeptRouteReadWhileAnotherThreadQuarantinesAndLiftsItsCircuit) {
  namespace asymmetric = relay_lib::crypto::asymmetric;
  RoutePool p;
  auto owner = asymmetric::generate_signing_key().first;
  p.source = owner->identity().text();
  p.target = asymmetric::generate_signing_key().second.text();
  p.attach("t1");
  const auto first = p.circuit({"r1", "t1"}, 30'000);
  p.circuit({"r2", "t1"}, 30'000);
  // Odd while the first circuit is quarantined, from before it turns odd until after it turns even.
  std::atomic<std::uint64_t> phase{0};
  std::atomic<bool> stop{false};
  const common::Instant at = p.clock.now;
  // The last quarantine phase the reader made a whole choice in: each quarantine lasts until one.
  std::atomic<std::uint64_t> chosen_inside{0};
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i) {
      health_entry(*p.manager, *p.manager->health, first, [&](circuit::CircuitHealth& h) { h.retry_at = at; });
      const std::uint64_t quarantined = phase.fetch_add(1) + 1;
      while (chosen_inside.load() != quarantined) std::this_thread::yield();
      phase.fetch_add(1);
      health_entry(*p.manager, *p.manager->health, first, [](circuit::CircuitHealth& h) { h.retry_at.reset(); });
    }
    stop = true;
  });
  circuit::route::KeptRoute kept;
  int inside = 0;
  while (!stop.load()) {
    const std::uint64_t before = phase.load();
    auto chosen = circuit::kept_circuit(*p.manager, kept);
    if (!chosen) {
      auto fresh = circuit::choose_kept_circuit(*p.manager, kept, p.target, 100, express(1), owner);
      chosen = fresh ? std::optional(*fresh) : std::nullopt;
    }
    if (before % 2 == 1 && phase.load() == before) {
      ++inside;
      EXPECT_NE(chosen, std::optional(first));
      chosen_inside.store(before);
    }
  }
  writer.join();
  EXPECT_GE(inside, 300);
}

TEST(RouteSelectionRace, PreparationsAtOnceShareTheLeasesOneOuterRoute) {
  namespace asymmetric = relay_lib::crypto::asymmetric;
  RoutePool p;
  auto owner = asymmetric::generate_signing_key().first;
  const auto relay = asymmetric::generate_signing_key().second.text();
  p.source = owner->identity().text();
  p.target = asymmetric::generate_signing_key().second.text();
  p.attach(relay);
  auto id = p.circuit({relay});
  std::vector<std::optional<std::string>> failures(6);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < failures.size(); ++t) {
    threads.emplace_back([&, t] {
      auto prepared = prepare_route(*p.manager, p.target, {1, 2}, express(1), owner, std::nullopt);
      if (!prepared) failures[t] = prepared.error();
      else if (prepared->circuit_id != id) failures[t] = "another circuit: " + prepared->circuit_id;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& f : failures) EXPECT_FALSE(f) << *f;
  auto lease = p.cached();
  ASSERT_TRUE(lease);
  const auto* outer = lease->preparation->get();
  ASSERT_TRUE(outer && *outer);
  EXPECT_EQ((*outer)->nodes.back(), p.target);
}

}  // namespace route_selection_race_test
