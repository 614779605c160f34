#include <gtest/gtest.h>

#include "relay_lib/circuit/health.h"
#include "relay_lib/circuit/identity_difficulty.h"
#include "relay_lib/circuit/pool_fixture.h"

namespace circuit_ack_timeouts_test {

namespace circuit = relay_lib::circuit;
using common::Duration;
using common::Instant;
using pool_fixture::Pool;

Duration secs(std::uint64_t s) { return Duration::from_secs(s); }
Duration ms(std::uint64_t v) { return Duration::from_millis(v); }

struct AckPool : Pool {
  Instant t0 = clock.now;
  Instant at(Duration d) const { return t0.saturating_add(d); }
  circuit::CircuitHealth health(const std::string& id) {
    return manager->health->get(std::string_view(id)).value_or(circuit::CircuitHealth{});
  }
  void edit(const std::string& id, const std::function<void(circuit::CircuitHealth&)>& f) { ASSERT_TRUE(health_entry(*manager, *manager->health, id, f)); }
  void attach(const std::string& target, const std::string& relay) {
    std::unique_lock lock(manager->topology_graph->lock);
    manager->topology_graph->graph.upsert_node_address(relay_lib::dht::routing::new_entry(relay, "203.0.113.9", 443, 1));
    manager->topology_graph->graph.add_link(target, relay, 1'000'000, 1);
  }
  // A verified circuit of "owner" through `relays`, its first relay holding a policy.
  std::string usable(std::vector<std::string> relays, std::optional<std::uint64_t> latency = std::nullopt) {
    manager->relay_difficulty_policies->insert(relays.front(), {.work_quantum = 1, .difficulty = {}});
    relays.insert(relays.begin(), "owner");
    auto id = insert(relays);
    verify(id);
    if (latency) manager->circuits->with_mut(id, [&](circuit::CircuitRecord& r) { r.latency_us = *latency; });
    return id;
  }
};

TEST(AckTimeouts, TimeoutByRoundTripAndBackoffLevel) {
  circuit::TargetAckTracker fresh;
  fresh.pending_sends[Instant{}] = 1;
  const std::pair<std::uint32_t, std::uint64_t> levels[] = {{0, 3}, {1, 6}, {3, 24}, {4, 30}, {5, 30}, {9, 30}};
  for (auto [level, after] : levels)
    EXPECT_EQ(circuit::CircuitHealth::ack_deadline(fresh, level), Instant{}.saturating_add(secs(after))) << level;

  struct Case {
    Duration srtt, rttvar, rto;
  };
  const Case rtts[] = {{ms(100), ms(10), secs(1)}, {secs(2), ms(100), secs(3)}, {ms(800), ms(100), ms(1'200)},
                       {secs(40), Duration::zero(), secs(30)}};
  for (const auto& c : rtts) {
    circuit::TargetAckTracker t;
    t.ack_rtt = circuit::RttEstimate{c.srtt, c.rttvar};
    EXPECT_EQ(t.ack_timeout(), c.rto) << c.srtt.as_millis();
  }
  circuit::TargetAckTracker idle;
  EXPECT_EQ(circuit::CircuitHealth::ack_deadline(idle, 0), std::nullopt);
}

TEST(AckTimeouts, DeadlineCountsFromTheFirstUnacknowledgedSend) {
  AckPool p;
  auto id = p.insert({"owner", "r1"});
  for (std::uint64_t s : {0, 1, 1, 2}) record_send(*p.manager, id, "t", p.at(secs(s)));
  p.edit(id, [&](circuit::CircuitHealth& h) { h.ack_trackers.at("t").acked_through = p.at(secs(1)); });
  auto tracker = p.health(id).ack_trackers.at("t");
  EXPECT_EQ(tracker.pending_sends.at(p.at(secs(1))), 2u);
  EXPECT_EQ(circuit::CircuitHealth::ack_deadline(tracker, 0), p.at(secs(5)));
  forget_send(*p.manager, id, "t", p.at(secs(2)));
  forget_send(*p.manager, id, "unknown", p.at(secs(2)));
  forget_send(*p.manager, "gone", "t", p.at(secs(2)));
  EXPECT_FALSE(p.manager->health->contains(std::string_view("gone")));
  EXPECT_EQ(circuit::CircuitHealth::ack_deadline(p.health(id).ack_trackers.at("t"), 0), std::nullopt);
}

TEST(AckTimeouts, SecondAcknowledgementIsTheFirstSample) {
  AckPool p;
  auto id = p.insert({"owner", "r1"});
  record_send(*p.manager, id, "t", p.t0);
  record_ack(*p.manager, id, "t", p.t0, p.at(ms(300)), true);
  EXPECT_FALSE(p.health(id).ack_trackers.at("t").ack_rtt);
  record_ack(*p.manager, id, "t", p.at(secs(1)), p.at(ms(1'200)), true);
  EXPECT_EQ(p.health(id).ack_trackers.at("t").ack_rtt, (circuit::RttEstimate{ms(200), ms(100)}));
  record_ack(*p.manager, id, "t", p.at(secs(2)), p.at(secs(9)), false);  // not a sample
  auto t = p.health(id).ack_trackers.at("t");
  EXPECT_EQ(t.ack_rtt, (circuit::RttEstimate{ms(200), ms(100)}));
  EXPECT_EQ(t.acked_through, p.at(secs(2)));
  EXPECT_EQ(t.last_ack_at, p.at(secs(9)));
  record_ack(*p.manager, id, "t", p.at(secs(1)), p.at(secs(3)), false);  // late and out of order
  EXPECT_EQ(p.health(id).ack_trackers.at("t").acked_through, p.at(secs(2)));
  EXPECT_EQ(p.health(id).ack_trackers.at("t").last_ack_at, p.at(secs(9)));
}

// Against a 40 ms baseline with rttvar 1 ms the slack is 10 ms: 50 ms is not inflated, 51 ms is.
TEST(AckTimeouts, InflatedAcknowledgementsAskForAnUrgentProbe) {
  for (auto [effective_ms, inflated] : {std::pair<std::uint64_t, bool>{50, false}, {51, true}}) {
    AckPool p;
    auto id = p.insert({"owner", "r1"});
    p.edit(id, [&](circuit::CircuitHealth& h) {
      h.latency_baseline = ms(40);
      h.circuit_rtt = circuit::RttEstimate{ms(30), ms(1)};
      auto& t = h.tracker_for("t");
      t.acked_once = true;
      t.ack_rtt = circuit::RttEstimate{ms(effective_ms + 20), ms(1)};
      t.residual_delay = ms(20);
    });
    record_ack(*p.manager, id, "t", p.t0, p.t0, false);
    EXPECT_EQ(p.health(id).probe_request, inflated ? circuit::ProbeRequest::Urgent : circuit::ProbeRequest::None) << effective_ms;
  }
  // Without a residual delay yet, it is taken from the circuit's own round trip once.
  AckPool p;
  auto id = p.insert({"owner", "r1"});
  p.edit(id, [&](circuit::CircuitHealth& h) {
    h.latency_baseline = ms(40);
    h.circuit_rtt = circuit::RttEstimate{ms(30), ms(1)};
    h.tracker_for("t").acked_once = true;
    h.tracker_for("t").ack_rtt = circuit::RttEstimate{ms(500), ms(1)};
  });
  record_ack(*p.manager, id, "t", p.t0, p.t0, false);
  EXPECT_EQ(p.health(id).ack_trackers.at("t").residual_delay, ms(470));
  EXPECT_EQ(p.health(id).probe_request, circuit::ProbeRequest::None);
}

TEST(AckTimeouts, TimeoutsRaiseTheTargetBackoffOncePerPass) {
  AckPool p;
  auto a = p.insert({"owner", "r1"});
  auto b = p.insert({"owner", "r2"});
  record_send(*p.manager, a, "t", p.t0);
  record_send(*p.manager, b, "t", p.t0);
  auto suspects = collect_ack_timeouts(*p.manager, p.at(secs(3)));
  ASSERT_EQ(suspects.size(), 2u);
  EXPECT_EQ(target_backoff_level(*p.manager, "t"), 1u);
  EXPECT_TRUE(p.health(a).suspect_targets.contains("t"));
  EXPECT_TRUE(p.health(a).ack_trackers.at("t").pending_sends.empty());
  EXPECT_EQ(p.health(a).probe_request, circuit::ProbeRequest::Urgent);
  EXPECT_FALSE(suspects[0].rerouted);  // no target relays known

  // At level 1 the next send times out after 6 s.
  record_send(*p.manager, a, "t", p.at(secs(10)));
  EXPECT_TRUE(collect_ack_timeouts(*p.manager, p.at(secs(15))).empty());
  EXPECT_EQ(collect_ack_timeouts(*p.manager, p.at(secs(16))).size(), 1u);
  EXPECT_EQ(target_backoff_level(*p.manager, "t"), 2u);
  for (int i = 0; i < 5; ++i) {
    record_send(*p.manager, a, "t", p.at(secs(20)));
    (void)collect_ack_timeouts(*p.manager, p.at(secs(60)));
  }
  EXPECT_EQ(target_backoff_level(*p.manager, "t"), 5u);
  // An acknowledgement ends the backoff and the suspicion.
  record_ack(*p.manager, a, "t", p.at(secs(20)), p.at(secs(21)), false);
  EXPECT_EQ(target_backoff_level(*p.manager, "t"), 0u);
  EXPECT_EQ(p.manager->target_backoff->count.load(), 0u);
  EXPECT_FALSE(p.health(a).suspect_targets.contains("t"));
  // The level lasts 30 s.
  record_send(*p.manager, a, "u", p.t0);
  (void)collect_ack_timeouts(*p.manager, p.at(secs(3)));
  EXPECT_EQ(target_backoff_level(*p.manager, "u"), 1u);
  p.clock.now = p.at(secs(30));
  EXPECT_EQ(target_backoff_level(*p.manager, "u"), 0u);
}

TEST(AckTimeouts, BackoffTableHoldsAtMost1024LiveTargets) {
  AckPool p;
  auto a = p.insert({"owner", "r1"});
  for (int i = 0; i < 1'030; ++i) record_send(*p.manager, a, "t" + std::to_string(i), p.t0);
  (void)collect_ack_timeouts(*p.manager, p.at(secs(3)));
  EXPECT_EQ(p.manager->target_backoff->size(), 1'024u);
  EXPECT_EQ(p.manager->target_backoff->count.load(), 1'024u);
  // Once they expire, a new target prunes them and gets its level.
  p.clock.now = p.at(secs(40));
  record_send(*p.manager, a, "late", p.clock.now);
  (void)collect_ack_timeouts(*p.manager, p.at(secs(43)));
  EXPECT_EQ(target_backoff_level(*p.manager, "late"), 1u);
  EXPECT_EQ(p.manager->target_backoff->count.load(), 1u);
}

// A suspect is rerouted only when another eligible circuit acknowledged the target within 30 s;
// the alternatives that avoid its first relay are probed first, unmeasured ones before measured.
TEST(AckTimeouts, SuspectsMoveToAVerifiedAlternative) {
  AckPool p;
  p.attach("t", "exit");
  auto suspect = p.usable({"r1", "exit"});
  auto shares = p.usable({"r1", "m", "exit"}, 1'000);
  auto fast = p.usable({"r2", "exit"}, 5'000);
  auto unmeasured = p.usable({"r3", "exit"});
  auto slow = p.usable({"r4", "exit"}, 90'000);

  record_send(*p.manager, suspect, "t", p.t0);
  auto first = collect_ack_timeouts(*p.manager, p.at(secs(3)));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_FALSE(first[0].rerouted);  // nobody acknowledged the target
  EXPECT_EQ(p.health(unmeasured).probe_request, circuit::ProbeRequest::Urgent);
  EXPECT_EQ(p.health(fast).probe_request, circuit::ProbeRequest::Urgent);
  EXPECT_EQ(p.health(slow).probe_request, circuit::ProbeRequest::None);
  EXPECT_EQ(p.health(shares).probe_request, circuit::ProbeRequest::None);
  EXPECT_TRUE(p.manager->circuit_usable_for(suspect, "owner", "t"));

  // An acknowledgement 31 s before the pass is too old; one at 30 s counts.
  record_ack(*p.manager, slow, "t", p.t0, p.at(secs(9)), false);
  record_send(*p.manager, suspect, "t", p.at(secs(20)));
  auto stale = collect_ack_timeouts(*p.manager, p.at(secs(40)));
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_FALSE(stale[0].rerouted);
  record_send(*p.manager, suspect, "t", p.at(secs(30)));
  auto moved = collect_ack_timeouts(*p.manager, p.at(secs(39)));
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_TRUE(moved[0].rerouted);
  EXPECT_FALSE(p.manager->circuit_usable_for(suspect, "owner", "t"));
  EXPECT_FALSE(p.health(suspect).suspect_targets.contains("t"));
  ASSERT_TRUE(p.health(suspect).rerouted_targets.contains("t"));
  EXPECT_EQ(p.health(suspect).rerouted_targets.at("t").attempt, 0u);

  // An acknowledgement over the suspect itself lifts the reroute and forgets its attempts.
  auto quality = p.manager->quality_generation.load();
  record_ack(*p.manager, suspect, "t", p.at(secs(30)), p.at(secs(41)), false);
  EXPECT_TRUE(p.manager->circuit_usable_for(suspect, "owner", "t"));
  EXPECT_EQ(p.manager->quality_generation.load(), quality + 1);
}

TEST(AckTimeouts, RerouteLastsLongerEachTime) {
  AckPool p;
  auto id = p.insert({"owner", "r1"});
  p.edit(id, [](circuit::CircuitHealth&) {});
  ASSERT_TRUE(reroute_target(*p.manager, id, "t", p.t0));
  EXPECT_FALSE(reroute_target(*p.manager, id, "t", p.t0));  // already rerouted
  EXPECT_FALSE(reroute_target(*p.manager, "gone", "t", p.t0));
  auto h = p.health(id);
  EXPECT_EQ(h.earliest_reroute_deadline(), p.at(secs(8)));
  EXPECT_FALSE(h.lift_expired_reroutes(p.at(ms(7'999))));
  EXPECT_TRUE(h.lift_expired_reroutes(p.at(secs(8))));
  EXPECT_EQ(h.reroute_attempts.at("t"), 0u);
  p.manager->health->insert(id, h);
  ASSERT_TRUE(reroute_target(*p.manager, id, "t", p.at(secs(10))));
  h = p.health(id);
  EXPECT_EQ(h.rerouted_targets.at("t").attempt, 1u);
  EXPECT_EQ(h.earliest_reroute_deadline(), p.at(secs(26)));
  EXPECT_TRUE(h.clear_reroute("t"));
  EXPECT_FALSE(h.reroute_attempts.contains("t"));
  // A successful verification after the deadline lifts it, keeping the attempt count.
  p.clock.now = p.at(secs(30));
  record_verification_success(*p.manager, id, 1'000, false);
  EXPECT_TRUE(p.health(id).rerouted_targets.empty());
  EXPECT_EQ(p.health(id).reroute_attempts.at("t"), 1u);
}

TEST(AckTimeouts, TrackerLimitEvictsTheIdleTrackerAckedLongestAgo) {
  circuit::CircuitHealth h;
  Instant t0 = Instant::now();
  for (int i = 0; i < 256; ++i) {
    auto& t = h.tracker_for("t" + std::to_string(i));
    t.last_ack_at = t0.saturating_add(secs(1'000 - i));
  }
  h.ack_trackers.at("t255").pending_sends[t0] = 1;  // the oldest ack, but waiting
  h.tracker_for("new");
  EXPECT_EQ(h.ack_trackers.size(), 256u);
  EXPECT_FALSE(h.ack_trackers.contains("t254"));
  EXPECT_TRUE(h.ack_trackers.contains("t255"));

  circuit::CircuitHealth busy;
  for (int i = 0; i < 256; ++i) busy.tracker_for("t" + std::to_string(i)).pending_sends[t0] = 1;
  busy.tracker_for("257th");
  EXPECT_EQ(busy.ack_trackers.size(), 257u);
}

// A verification of another eligible circuit reroutes the suspects of the target at once.
TEST(AckTimeouts, SuccessElsewhereReroutesSuspects) {
  AckPool p;
  p.attach("t", "exit");
  auto suspect = p.usable({"r1", "exit"});
  auto other = p.usable({"r2", "exit"});
  p.edit(suspect, [](circuit::CircuitHealth& h) { h.suspect_targets.insert("t"); });
  record_verification_success(*p.manager, other, 2'000, false);
  EXPECT_TRUE(p.health(suspect).rerouted_targets.contains("t"));
  EXPECT_TRUE(has_eligible_circuit(*p.manager, "owner", "t"));
  EXPECT_FALSE(has_eligible_circuit(*p.manager, "owner", "unattached"));
  ASSERT_TRUE(record_failure(*p.manager, other, p.clock.now));
  EXPECT_FALSE(has_eligible_circuit(*p.manager, "owner", "t"));  // quarantined, and t rerouted off the other
}

}  // namespace circuit_ack_timeouts_test
