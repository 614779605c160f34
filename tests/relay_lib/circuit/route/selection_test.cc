// Route selection over a pool whose clock the test moves: eligibility of circuits, latency
// dominance, the sticky lease with its hysteresis, the fresh pick and its failure text, and the
// report of every change of circuit.
#include "relay_lib/circuit/route/selection.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "relay_lib/circuit/health.h"
#include "relay_lib/circuit/route/candidate.h"
#include "relay_lib/circuit/route/eligibility.h"
#include "relay_lib/circuit/route/lease.h"
#include "relay_lib/circuit/route/observation.h"
#include "relay_lib/circuit/route/route_fixture.h"

namespace route_selection_test {

using namespace route_fixture;
using route::RouteChangeReason;
using route::RouteIneligibility;

constexpr std::string_view kChanged = "Authenticated route lease changed";

std::string field(const common::log::CaptureSink::Record& r, std::string_view name) {
  const std::string* v = r.field(name);
  return v ? *v : "<absent>";
}

TEST(RouteEligibility, EachCauseInTheOrderOfTheChecks) {
  RoutePool p;
  p.relays = {"t1"};
  p.policy("r1");
  auto usable = p.insert({"owner", "r1", "t1"});
  p.verify(usable);
  auto record = [&](const std::string& id) { return p.record(id); };
  auto check = [&](const circuit::CircuitRecord& r, std::span<const std::string> relays, std::string_view source = "owner") {
    return route_ineligibility(*p.manager, r, source, "peer", relays);
  };
  EXPECT_EQ(check(record(usable), p.relays), std::nullopt);

  struct Case {
    const char* name;
    std::function<void(circuit::CircuitRecord&)> change;
    std::vector<std::string> relays;
    std::optional<RouteIneligibility> expected;
  };
  const std::vector<Case> cases = {
      {"draining first", [](auto& r) { r.draining = 1; r.path.resize(1); }, {"t1"}, RouteIneligibility::Draining},
      {"one hop", [](auto& r) { r.path.resize(1); }, {"t1"}, RouteIneligibility::MissingRelayHop},
      {"other owner", [](auto& r) { r.path[0].identity = "other"; }, {"t1"}, RouteIneligibility::OwnerMismatch},
      {"no target relays", [](auto&) {}, {}, RouteIneligibility::TargetAttachmentMismatch},
      {"ends elsewhere", [](auto&) {}, {"t2", "r1"}, RouteIneligibility::TargetAttachmentMismatch},
      {"first relay without policy", [](auto& r) { r.path[1].identity = "r9"; }, {"t1"},
       RouteIneligibility::MissingRelayDifficultyPolicy},
      {"owner not verified", [](auto& r) { r.verified_identities = std::make_shared<common::ShardedSet<std::string>>(); },
       {"t1"}, RouteIneligibility::OwnerUnverified},
  };
  for (const auto& c : cases) {
    auto r = record(usable);
    c.change(r);
    EXPECT_EQ(check(r, c.relays), c.expected) << c.name;
  }
  EXPECT_EQ(route::name(RouteIneligibility::MissingRelayDifficultyPolicy), "MissingRelayDifficultyPolicy");

  // Health: a quarantine whatever its end, or the target rerouted off the circuit; another
  // target's reroute does not count.
  p.edit_health(usable, [](circuit::CircuitHealth& h) { h.rerouted_targets["someone"] = {}; });
  EXPECT_EQ(check(record(usable), p.relays), std::nullopt);
  p.edit_health(usable, [](circuit::CircuitHealth& h) { h.rerouted_targets["peer"] = {}; });
  EXPECT_EQ(check(record(usable), p.relays), RouteIneligibility::HealthUnusable);
  p.edit_health(usable, [&](circuit::CircuitHealth& h) {
    h.rerouted_targets.clear();
    h.retry_at = p.clock.now.saturating_sub(Duration::from_secs(60));  // long past, still quarantined
  });
  EXPECT_EQ(check(record(usable), p.relays), RouteIneligibility::HealthUnusable);
  EXPECT_EQ(structural_ineligibility(*p.manager, record(usable), "owner", p.relays), std::nullopt);
}

// The check of a stored circuit, read in place, gives each cause the check of a copy gives,
// a first relay of any length and a missing circuit included, also while another thread changes
// the record under it.
TEST(RouteEligibility, TheStoredCircuitsCheckAnswersAsTheCheckOfItsCopy) {
  RoutePool p(64);
  p.relays = {"t1"};
  const std::string long_relay(200, 'r');
  for (const auto& relay : {std::string("r1"), long_relay}) p.policy(relay);
  struct Case {
    const char* name;
    std::function<void(circuit::CircuitRecord&)> change;
    std::vector<std::string> relays;
  };
  const std::vector<Case> cases = {
      {"usable", [](auto&) {}, {"t1"}},
      {"usable over a long first relay", [&](auto& r) { r.path[1].identity = long_relay; }, {"t1"}},
      {"long first relay without policy", [&](auto& r) { r.path[1].identity = long_relay + "x"; }, {"t1"}},
      {"draining", [](auto& r) { r.draining = 1; }, {"t1"}},
      {"one hop", [](auto& r) { r.path.resize(1); }, {"t1"}},
      {"other owner", [](auto& r) { r.path[0].identity = "other"; }, {"t1"}},
      {"no target relays", [](auto&) {}, {}},
      {"ends elsewhere", [](auto&) {}, {"t2", "r1"}},
      {"first relay without policy", [](auto& r) { r.path[1].identity = "r9"; }, {"t1"}},
      {"owner not verified", [](auto& r) { r.verified_identities = std::make_shared<common::ShardedSet<std::string>>(); }, {"t1"}},
      {"no verified set", [](auto& r) { r.verified_identities.reset(); }, {"t1"}},
  };
  for (const auto& c : cases) {
    for (bool rerouted : {false, true}) {
      auto id = p.place(pool_fixture::path({"owner", "r1", "t1"}));  // a record of its own for each case
      p.verify(id);
      p.manager->circuits->with_mut(id, c.change);
      if (rerouted) p.edit_health(id, [](circuit::CircuitHealth& h) { h.rerouted_targets["peer"] = {}; });
      EXPECT_EQ(stored_route_ineligibility(*p.manager, id, "owner", "peer", c.relays),
                route_ineligibility(*p.manager, p.record(id), "owner", "peer", c.relays))
          << c.name << (rerouted ? ", rerouted" : "");
    }
  }
  EXPECT_EQ(stored_route_ineligibility(*p.manager, "no-such-circuit", "owner", "peer", p.relays),
            RouteIneligibility::MissingCircuit);

  auto id = p.place(pool_fixture::path({"owner", "r1", "t1"}));
  p.verify(id);
  // The record flips between usable and draining for as long as the checks run: each check sees
  // one whole state or the other.
  std::atomic<bool> done{false};
  std::thread flipping([&] {
    for (std::uint64_t i = 0; !done; ++i)
      p.manager->circuits->with_mut(id, [&](circuit::CircuitRecord& r) {
        r.draining = i % 2 ? std::optional<std::uint64_t>(1) : std::nullopt;
      });
  });
  for (int i = 0; i < 2'000; ++i) {
    auto cause = stored_route_ineligibility(*p.manager, id, "owner", "peer", p.relays);
    EXPECT_TRUE(!cause || *cause == RouteIneligibility::Draining);
  }
  done = true;
  flipping.join();
}

TEST(RouteEligibility, TargetRelaysAreUsableRelaysSortedWithoutRepeats) {
  RoutePool p;
  p.attach("r3");
  p.attach("r1");
  p.attach("r1");  // a second link to the same relay
  p.attach("zero-address", "0.0.0.0");
  p.attach("zero-port", "203.0.113.9", 0);
  p.attach("not-a-relay", "203.0.113.9", 443, 0);
  p.attach("r2");
  {
    std::unique_lock lock(p.manager->topology_graph->lock);
    p.manager->topology_graph->graph.add_link("peer", "unknown", 1'000'000, 1);  // a link to no known node
  }
  EXPECT_EQ(target_relays(*p.manager, "peer").value(), (std::vector<std::string>{"r1", "r2", "r3"}));
  EXPECT_EQ(target_relays(*p.manager, "nobody").value(), std::vector<std::string>{});
}

TEST(RouteSelection, LatencyDominanceNeedsTwentyMillisecondsAndAQuarterLess) {
  using route::selection::latency_dominates;
  auto score = [](std::optional<std::uint64_t> latency) {
    return route::CandidateScore{.latency_us = latency ? std::optional<route::Micros128>(*latency) : std::nullopt,
                                 .delivery = std::nullopt, .authenticated_work = 16, .relay_hops = 2,
                                 .verified = true, .held = false};
  };
  struct Case {
    std::optional<std::uint64_t> g, p;
    bool dominates;
  };
  for (auto c : {Case{31'000, 50'000, false},   // 19,000 µs apart
                 Case{30'000, 50'000, true},    // 20,000 µs and 3,000,000 < 3,750,000
                 Case{76'000, 100'000, false},  // 24,000 µs apart, but 7,600,000 is not below 7,500,000
                 Case{74'999, 100'000, true},
                 Case{std::nullopt, 50'000, false},
                 Case{1'000, std::nullopt, false}}) {
    EXPECT_EQ(latency_dominates(score(c.g), score(c.p)), c.dominates) << c.g.value_or(0) << " " << c.p.value_or(0);
  }
  auto fast = score(10'000), slow = score(100'000);
  EXPECT_TRUE(latency_dominates(fast, slow));
  auto held = fast;
  held.held = true;
  auto longer = fast;
  longer.relay_hops = 3;
  auto heavier = fast;
  heavier.authenticated_work = 17;
  for (const auto& g : {held, longer, heavier}) EXPECT_FALSE(latency_dominates(g, slow));
  // Products near the top of 128 bits saturate instead of wrapping.
  auto huge = score(std::nullopt);
  huge.latency_us = ~route::Micros128{0};
  EXPECT_TRUE(latency_dominates(fast, huge));
  EXPECT_FALSE(latency_dominates(huge, fast));
}

TEST(RouteSelection, AFreshPickWithoutALeaseIsInitialNoPriorAndIsThenReused) {
  Capture capture;
  RoutePool p;
  auto a = p.circuit({"r1", "t1"}, 40'000);
  auto lease = p.select();
  ASSERT_TRUE(lease) << lease.error();
  EXPECT_EQ(lease->circuit_id, a);
  EXPECT_FALSE(lease->switched_at || lease->expires_at || lease->pending);
  EXPECT_EQ(lease->topology_generation, p.manager->topology_generation->load());
  EXPECT_EQ(lease->quality_generation, p.manager->quality_generation.load());
  EXPECT_EQ(p.cached()->circuit_id, a);
  auto events = capture.records(kChanged);
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_EQ(e.level, common::log::Level::Info);
  EXPECT_EQ(e.target, "relay_lib::circuit::route");
  std::vector<std::string> names;
  for (const auto& f : e.fields) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"publication_unix_ns", "publication_to_emission_ns", "reason", "ineligibility",
                                             "old_circuit_id", "old_first_hop", "old_topology_generation",
                                             "old_quality_generation", "cached_old_circuit_id", "new_circuit_id",
                                             "new_first_hop", "topology_generation", "quality_generation", "old_score",
                                             "new_score"}));
  EXPECT_TRUE(field(e, "publication_unix_ns").starts_with("Some("));
  EXPECT_EQ(field(e, "publication_to_emission_ns"), "0");  // the clock did not move
  EXPECT_EQ(field(e, "reason"), "InitialNoPrior");
  for (auto none : {"ineligibility", "old_circuit_id", "old_first_hop", "old_topology_generation", "old_quality_generation",
                    "cached_old_circuit_id", "old_score"})
    EXPECT_EQ(field(e, none), "None") << none;
  EXPECT_EQ(field(e, "new_circuit_id"), a);
  EXPECT_EQ(field(e, "new_first_hop"), "Some(\"r1\")");
  EXPECT_EQ(field(e, "topology_generation"), std::to_string(lease->topology_generation));
  EXPECT_EQ(field(e, "new_score"),
            "Some(CandidateScore { latency_us: Some(40000), authenticated_work: 16, relay_hops: 2, verified: true, "
            "held: false, delivery: None })");

  // Nothing changed: the same lease, nothing logged, whether held or only cached.
  p.clock.advance(Duration::from_secs(100));
  EXPECT_EQ(p.select()->circuit_id, a);
  EXPECT_EQ(p.select(*lease)->circuit_id, a);
  EXPECT_EQ(capture.records(kChanged).size(), 1u);
}

TEST(RouteSelection, AHeldLeaseIsReturnedWhileCurrentAndDroppedOnceStaleOrIneligible) {
  RoutePool p;
  auto a = p.circuit({"r1", "t1"}, 40'000);
  auto b = p.circuit({"r2", "t1"}, 41'000);
  auto cached = p.select().value();
  // The caller's lease for the other circuit is current and eligible: it comes back as it is.
  circuit::RouteLease held{.circuit_id = cached.circuit_id == a ? b : a,
                           .topology_generation = cached.topology_generation,
                           .quality_generation = cached.quality_generation};
  auto same = p.select(held).value();
  EXPECT_EQ(same.circuit_id, held.circuit_id);
  EXPECT_EQ(same.preparation, held.preparation);  // the very lease: its slot is shared
  EXPECT_EQ(p.cached()->circuit_id, cached.circuit_id);
  // Draining, or expired: dropped for the cached lease.
  p.drain(held.circuit_id);
  EXPECT_EQ(p.select(held)->circuit_id, cached.circuit_id);
  p.manager->circuits->with_mut(held.circuit_id, [](circuit::CircuitRecord& r) { r.draining.reset(); });
  p.manager->note_route_change();
  held.expires_at = p.clock.now;
  EXPECT_EQ(p.select(held)->circuit_id, cached.circuit_id);
}

TEST(RouteSelection, ARemovedCircuitGivesIneligiblePriorMissingCircuit) {
  Capture capture;
  RoutePool p;
  auto a = p.circuit({"r1", "t1"}, 40'000);
  auto b = p.circuit({"r2", "t2"}, 40'000);
  auto first = p.select().value();
  const auto gone = first.circuit_id, other = gone == a ? b : a;
  ASSERT_TRUE(circuit::CircuitStorage::remove_circuit(*p.manager, gone));
  auto lease = p.select().value();
  EXPECT_EQ(lease.circuit_id, other);
  auto events = capture.records(kChanged);
  ASSERT_EQ(events.size(), 2u);
  const auto& e = events[1];
  EXPECT_EQ(field(e, "reason"), "IneligiblePrior");
  EXPECT_EQ(field(e, "ineligibility"), "Some(MissingCircuit)");
  EXPECT_EQ(field(e, "old_circuit_id"), "Some(\"" + gone + "\")");
  EXPECT_EQ(field(e, "old_first_hop"), "None");  // the circuit left the table
  EXPECT_EQ(field(e, "old_topology_generation"), "Some(" + std::to_string(first.topology_generation) + ")");
  EXPECT_EQ(field(e, "cached_old_circuit_id"), "Some(\"" + gone + "\")");
  EXPECT_EQ(field(e, "old_score"), "None");
}

TEST(RouteSelection, AQuarantinedPriorIsHealthUnusableAndAnotherFirstRelayWins) {
  Capture capture;
  RoutePool p;
  auto prior = p.circuit({"r1", "t1"}, 9'000);
  ASSERT_EQ(p.select()->circuit_id, prior);
  // Both new circuits reach the target in as many hops; the one through r1 is faster and would
  // win the balancer's tie, but it shares the quarantined circuit's first relay.
  auto sharing = p.circuit({"r1", "t2"}, 10'000);
  auto apart = p.circuit({"r2", "t2"}, 11'000);
  p.quarantine(prior);
  auto lease = p.select().value();
  EXPECT_EQ(lease.circuit_id, apart);
  auto events = capture.records(kChanged);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(field(events[1], "reason"), "IneligiblePrior");
  EXPECT_EQ(field(events[1], "ineligibility"), "Some(HealthUnusable)");
  EXPECT_EQ(field(events[1], "old_first_hop"), "Some(\"r1\")");
  EXPECT_EQ(field(events[1], "new_first_hop"), "Some(\"r2\")");
  (void)sharing;
}

TEST(RouteSelection, DominanceSwitchesAFreshLeaseAtOnceAndTheHoldDownOnlyMovesTheExpiry) {
  Capture capture;
  RoutePool p;
  auto prior = p.circuit({"r1", "t1"}, 50'000);
  auto challenger = p.circuit({"r2", "t1"});  // no latency yet: never preferred
  ASSERT_EQ(p.select()->circuit_id, prior);

  p.set_latency(challenger, 31'000);
  p.touch();
  auto kept = p.select().value();
  EXPECT_EQ(kept.circuit_id, prior);  // 19,000 µs is no dominance
  EXPECT_FALSE(kept.pending || kept.expires_at);
  EXPECT_EQ(kept.quality_generation, p.manager->quality_generation.load());

  p.set_latency(challenger, 30'000);
  p.touch();
  const auto switched_at = p.clock.now;
  auto switched = p.select().value();
  EXPECT_EQ(switched.circuit_id, challenger);
  EXPECT_EQ(switched.switched_at, switched_at);
  auto events = capture.records(kChanged);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(field(events[1], "reason"), "InitialDominance");
  EXPECT_EQ(field(events[1], "old_score"),
            "Some(CandidateScore { latency_us: Some(50000), authenticated_work: 16, relay_hops: 2, verified: true, "
            "held: false, delivery: None })");
  EXPECT_TRUE(field(events[1], "new_score").starts_with("Some(CandidateScore { latency_us: Some(30000)"));

  // Within 10 s of the switch a dominating challenger only moves the expiry to the hold-down's end.
  auto third = p.circuit({"r3", "t1"}, 1'000);
  p.clock.advance(Duration::from_secs(3));
  auto held = p.select().value();
  EXPECT_EQ(held.circuit_id, challenger);
  EXPECT_EQ(held.switched_at, switched_at);
  EXPECT_EQ(held.expires_at, switched_at.saturating_add(Duration::from_secs(10)));
  EXPECT_FALSE(held.pending);
  EXPECT_EQ(capture.records(kChanged).size(), 2u);
  // Once the hold-down passed, a switched lease no longer switches at once: the challenger waits.
  p.clock.advance(Duration::from_secs(7));
  auto waiting = p.select().value();
  EXPECT_EQ(waiting.circuit_id, challenger);
  ASSERT_TRUE(waiting.pending);
  EXPECT_EQ(waiting.pending->circuit_id, third);
  EXPECT_EQ(waiting.pending->observations, 1u);
}

TEST(RouteSelection, AChallengerSeenAgainTenSecondsLaterIsASustainedImprovement) {
  Capture capture;
  RoutePool p;
  auto heavy = p.circuit({"r1", "t1"}, std::nullopt, 4);                   // work 128
  auto light = p.circuit({"r2", "t1"}, std::nullopt, 1, /*verified=*/false);  // work 16 once verified
  ASSERT_EQ(p.select()->circuit_id, heavy);
  p.verify(light, "owner");  // raises the quality generation

  const auto t0 = p.clock.now;
  auto first = p.select().value();
  EXPECT_EQ(first.circuit_id, heavy);
  ASSERT_TRUE(first.pending);
  EXPECT_EQ(*first.pending, (route::PendingChallenger{.circuit_id = light, .last_seen = t0, .observations = 1}));
  EXPECT_EQ(first.expires_at, t0.saturating_add(Duration::from_secs(10)));
  // Reused until it expires.
  p.clock.advance(Duration::from_secs(2));
  EXPECT_EQ(p.select()->pending, first.pending);

  // A generation change 3 s after the first evaluation evaluates again: the 10 s start anew.
  p.clock.advance(Duration::from_secs(1));
  p.touch();
  auto second = p.select().value();
  EXPECT_EQ(second.circuit_id, heavy);
  EXPECT_EQ(second.pending->observations, 2u);
  EXPECT_EQ(second.pending->last_seen, p.clock.now);
  p.clock.advance(Duration::from_secs(7));  // 10 s after the first sighting, 7 s after the last
  p.touch();
  EXPECT_EQ(p.select()->circuit_id, heavy);
  p.clock.advance(Duration::from_secs(10));
  auto switched = p.select().value();  // the pending record expired: evaluated again
  EXPECT_EQ(switched.circuit_id, light);
  EXPECT_EQ(switched.switched_at, p.clock.now);
  auto events = capture.records(kChanged);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(field(events[1], "reason"), "SustainedImprovement");
  EXPECT_TRUE(field(events[1], "old_score").find("authenticated_work: 128") != std::string::npos);
}

TEST(RouteSelection, WithoutCandidatesTheFailureCountsWhatWaitsAndAsksForProbes) {
  RoutePool p;
  auto unverified = p.circuit({"r1", "t1"}, std::nullopt, 1, false);
  auto quarantined = p.circuit({"r2", "t1"});
  p.quarantine(quarantined);
  p.circuit({"r3", "t9"}, std::nullopt, 1, false);  // ends elsewhere: not counted
  p.relays = {"t1"};
  EXPECT_EQ(p.select().error(), "no verified circuit reaches the target's relays (1 awaiting verification, 1 quarantined or suspect)");
  EXPECT_EQ(p.manager->health->get(std::string_view(unverified))->probe_request, circuit::ProbeRequest::Normal);
  EXPECT_FALSE(p.cached());

  p.relays.clear();  // no relays: every circuit is unattached and nothing is planned
  const auto topology = p.manager->topology_generation->load();
  EXPECT_EQ(p.select().error(), "no verified circuit reaches the target's relays (0 awaiting verification, 0 quarantined or suspect)");
  EXPECT_EQ(p.manager->topology_generation->load(), topology);
}

TEST(RouteSelection, WithoutCandidatesACircuitIsPlannedToEachTargetRelay) {
  RoutePool p;
  p.relays = {"t1"};
  p.policy("r1");
  {
    std::unique_lock lock(p.manager->topology_graph->lock);
    auto& g = p.manager->topology_graph->graph;
    for (auto n : {"r1", "t1"}) g.upsert_node_address(relay_lib::dht::routing::new_entry(n, "203.0.113.9", 443, 1));
    g.upsert_node_address(relay_lib::dht::routing::new_entry("owner", "0.0.0.0", 0, 0));
    g.add_link("owner", "r1", 1'000'000, 1);
    g.add_link("r1", "t1", 1'000'000, 1);
  }
  // Planned, but not verified yet: counted as awaiting verification.
  EXPECT_EQ(p.select().error(), "no verified circuit reaches the target's relays (1 awaiting verification, 0 quarantined or suspect)");
  auto planned = p.manager->collect_routes();
  ASSERT_EQ(planned.size(), 1u);
  EXPECT_EQ(planned[0].second.back().identity, "t1");
}

TEST(RouteObservation, TheEventIsEmittedOnceTheRoutesBalancerIsFree) {
  // A sink that tries the route's balancer mutex while the event is written.
  struct ProbingSink : common::log::Sink {
    circuit::CircuitManager* manager = nullptr;
    circuit::RouteKey key{};
    std::vector<bool> balancer_free;
    void write(const common::log::Event& e) override {
      if (e.message != kChanged) return;
      auto slot = manager->balancer_cache->get(key);
      bool free = slot && (*slot)->mutex.try_lock();
      if (free) (*slot)->mutex.unlock();
      balancer_free.push_back(free);
    }
  };
  RoutePool p;
  auto sink = std::make_shared<ProbingSink>();
  sink->manager = p.manager.get();
  sink->key = p.key();
  common::log::install(*common::log::Filter::parse("off,relay_lib::circuit::route=info"), {sink});
  p.circuit({"r1", "t1"}, 40'000);
  ASSERT_TRUE(p.select());
  common::log::install(*common::log::Filter::parse("off"), {});
  EXPECT_EQ(sink->balancer_free, std::vector<bool>{true});
}

TEST(RouteObservation, PublicationStoresSilentlyWhenTheCacheHoldsTheNewCircuit) {
  RoutePool p;
  auto a = p.circuit({"r1", "t1"});
  auto b = p.circuit({"r2", "t1"});
  route::RouteChange change{.reason = RouteChangeReason::InitialNoPrior};
  auto first = publish_route_lease(*p.manager, p.key(), circuit::RouteLease{.circuit_id = a}, change);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->first);
  EXPECT_EQ(first->first->new_view.first_hop, "r1");
  EXPECT_EQ(first->first->cached_old_circuit_id, std::nullopt);
  // The same circuit again, as after an ineligible prior that became eligible: stored, unreported.
  circuit::RouteLease again{.circuit_id = a, .topology_generation = 7};
  auto second = publish_route_lease(*p.manager, p.key(), again, route::RouteChange{.reason = RouteChangeReason::IneligiblePrior});
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->first);
  EXPECT_EQ(p.cached()->topology_generation, 7u);
  // A removed circuit is never published.
  ASSERT_TRUE(circuit::CircuitStorage::remove_circuit(*p.manager, b));
  EXPECT_EQ(publish_route_lease(*p.manager, p.key(), circuit::RouteLease{.circuit_id = b}, change).error(),
            "selected circuit was removed before lease publication");
  EXPECT_EQ(p.cached()->circuit_id, a);
}

TEST(RouteObservation, TimesOfThePublication) {
  Capture capture;
  RoutePool p;
  auto a = p.circuit({"r1", "t1"});
  p.manager->wall_clock = [] { return std::chrono::system_clock::time_point(-std::chrono::seconds(5)); };
  auto published = publish_route_lease(*p.manager, p.key(), circuit::RouteLease{.circuit_id = a},
                                                  route::RouteChange{.reason = RouteChangeReason::InitialNoPrior});
  ASSERT_TRUE(published && published->first);
  p.clock.advance(Duration(2, 5));
  route::observation::report_lease_change(published->first, published->second, p.clock.now);
  auto events = capture.records(kChanged);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(field(events[0], "publication_unix_ns"), "None");  // before 1970
  EXPECT_EQ(field(events[0], "publication_to_emission_ns"), "2000000005");
  p.manager->wall_clock = [] { return std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'700'000'000'123'456'789)); };
  published = publish_route_lease(*p.manager, p.key(), circuit::RouteLease{.circuit_id = a},
                                             route::RouteChange{.reason = RouteChangeReason::InitialNoPrior});
  ASSERT_TRUE(published);
  EXPECT_FALSE(published->first);  // the cache holds that circuit already
  p.manager->route_leases->clear();
  published = publish_route_lease(*p.manager, p.key(), circuit::RouteLease{.circuit_id = a},
                                             route::RouteChange{.reason = RouteChangeReason::InitialNoPrior});
  route::observation::report_lease_change(published->first, published->second, p.clock.now);
  EXPECT_EQ(field(capture.records(kChanged).back(), "publication_unix_ns"), "Some(1700000000123456789)");
}

}  // namespace route_selection_test
