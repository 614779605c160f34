#include "relay_lib/circuit/health.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "relay_lib/circuit/health_signals.h"
#include "relay_lib/circuit/identity_difficulty.h"
#include "relay_lib/circuit/pool_fixture.h"

namespace circuit_health_test {

namespace circuit = relay_lib::circuit;
using common::Duration;
using common::Instant;
using pool_fixture::Pool;

Duration secs(std::uint64_t s) { return Duration::from_secs(s); }
Duration ms(std::uint64_t v) { return Duration::from_millis(v); }

// A pool whose relays are known to the route graph, attached to the targets the test names.
struct HealthPool : Pool {
  using Pool::Pool;
  Instant t0 = clock.now;
  Instant at(Duration d) const { return t0.saturating_add(d); }
  void set_time(Duration d) { clock.now = at(d); }
  circuit::CircuitHealth health(const std::string& id) { return manager->health->get(std::string_view(id)).value_or(circuit::CircuitHealth{}); }
  void edit(const std::string& id, const std::function<void(circuit::CircuitHealth&)>& f) {
    ASSERT_TRUE(health_entry(*manager, *manager->health, id, f));
  }
  void policy(const std::string& relay) { manager->relay_difficulty_policies->insert(relay, {.work_quantum = 1, .difficulty = {}}); }
  void attach(const std::string& target, const std::string& relay) {
    std::unique_lock lock(manager->topology_graph->lock);
    manager->topology_graph->graph.upsert_node_address(relay_lib::dht::routing::new_entry(relay, "203.0.113.9", 443, 1));
    manager->topology_graph->graph.add_link(target, relay, 1'000'000, 1);
  }
  // A verified circuit of "owner" whose first relay has a policy.
  std::string usable(std::vector<std::string> names) {
    names.insert(names.begin(), "owner");
    policy(names[1]);
    auto id = insert(names);
    verify(id);
    return id;
  }
  circuit::ServiceabilitySets sets(std::set<std::string, std::less<>> relays) { return {{"owner"}, std::move(relays)}; }
};

TEST(CircuitHealth, FailuresQuarantineFor2Then4Then8Seconds) {
  HealthPool p;
  auto id = p.insert({"owner", "r1"});
  const std::pair<std::uint64_t, std::uint64_t> steps[] = {{0, 2}, {1, 5}, {10, 18}, {30, 38}, {31, 39}};
  for (auto [failure, retry] : steps) {
    ASSERT_TRUE(record_failure(*p.manager, id, p.at(secs(failure)), "x"));
    EXPECT_EQ(p.health(id).retry_at, p.at(secs(retry))) << failure;
  }
  EXPECT_EQ(p.health(id).consecutive_failures, 5u);
  EXPECT_TRUE(p.health(id).unreachable_identities.contains("x"));
  EXPECT_FALSE(record_failure(*p.manager, "not-a-circuit", p.t0));
  EXPECT_FALSE(p.manager->health->contains(std::string_view("not-a-circuit")));
}

// A failure clears the target state a later success would judge: reroutes, suspects, pending sends.
TEST(CircuitHealth, FailureDropsReroutesSuspectsAndPendingSends) {
  HealthPool p;
  auto id = p.insert({"owner", "r1"});
  record_send(*p.manager, id, "t", p.t0);
  p.edit(id, [&](circuit::CircuitHealth& h) {
    h.suspect_targets.insert("t");
    h.rerouted_targets["u"] = {p.t0, 0};
    h.probe_misses = 2;
  });
  ASSERT_TRUE(record_failure(*p.manager, id, p.t0));
  auto h = p.health(id);
  EXPECT_TRUE(h.suspect_targets.empty());
  EXPECT_TRUE(h.rerouted_targets.empty());
  EXPECT_EQ(h.probe_misses, 0u);
  ASSERT_TRUE(h.ack_trackers.contains("t"));
  EXPECT_TRUE(h.ack_trackers.at("t").pending_sends.empty());
  EXPECT_EQ(h.ack_trackers.at("t").last_send_at, p.t0);  // the tracker itself stays
}

TEST(CircuitHealth, MissesLengthenTheCooldown) {
  struct Case {
    const char* name;
    std::uint64_t verify_timeout_secs;
    std::optional<circuit::RttEstimate> rtt;
    std::vector<std::uint64_t> cooldown_ms;
  };
  const Case cases[] = {
      {"configured base", 8, std::nullopt, {16'000, 32'000, 64'000, 128'000, 128'000}},
      {"a base of 0 counts as 1 s", 0, std::nullopt, {2'000, 4'000}},
      {"a short round trip counts as 1 s", 8, circuit::RttEstimate{ms(200), ms(20)}, {2'000, 4'000}},
      {"a longer round trip below the base", 8, circuit::RttEstimate{ms(3'000), ms(125)}, {7'000, 14'000}},
  };
  for (const auto& c : cases) {
    HealthPool p;
    p.config->routing.verify_timeout_secs = c.verify_timeout_secs;
    p.reconfigure();
    auto id = p.insert({"owner", "r1"});
    if (c.rtt) p.edit(id, [&](circuit::CircuitHealth& h) { h.circuit_rtt = c.rtt; });
    for (auto expected : c.cooldown_ms) {
      record_probe_miss(*p.manager, id);
      auto h = p.health(id);
      EXPECT_EQ(h.probe_cooldown, ms(expected)) << c.name;
      EXPECT_EQ(h.probe_request, circuit::ProbeRequest::Urgent) << c.name;
      EXPECT_EQ(h.probe_started_at, p.clock.now) << c.name;
    }
  }
}

// The third miss in a row turns into a failure only while the circuit is suspect for a target.
TEST(CircuitHealth, ThirdMissWithSuspectsIsAFailure) {
  for (bool suspect : {false, true}) {
    HealthPool p;
    auto id = p.insert({"owner", "r1"});
    if (suspect) p.edit(id, [](circuit::CircuitHealth& h) { h.suspect_targets.insert("t"); });
    for (int i = 0; i < 3; ++i) record_probe_miss(*p.manager, id);
    auto h = p.health(id);
    EXPECT_EQ(h.retry_at.has_value(), suspect);
    EXPECT_EQ(h.consecutive_failures, suspect ? 1u : 0u);
    EXPECT_EQ(h.probe_misses, suspect ? 0u : 3u);
    EXPECT_EQ(h.probe_cooldown, suspect ? secs(32) : secs(64));  // a failure leaves the cooldown
  }
}

TEST(CircuitHealth, ProbeFailureCountsOnlyAfterAnotherSuccess) {
  HealthPool p;
  auto a = p.insert({"owner", "r1"});
  auto b = p.insert({"owner", "r2"});
  record_probe_failure(*p.manager, a, p.t0);  // nothing verified ever: a miss
  EXPECT_EQ(p.health(a).probe_misses, 1u);
  EXPECT_FALSE(p.health(a).retry_at);

  p.set_time(secs(5));
  record_verification_success(*p.manager, b, 10'000, true);
  record_probe_failure(*p.manager, a, p.at(secs(6)));  // started after that success: a miss
  EXPECT_EQ(p.health(a).probe_misses, 2u);
  record_probe_failure(*p.manager, a, p.at(secs(4)));  // b verified during the probe: a failure
  EXPECT_EQ(p.health(a).retry_at, p.at(secs(7)));
}

TEST(CircuitHealth, SuccessClearsQuarantineAndDecaysFailures) {
  for (auto [after, count] : {std::pair<std::uint64_t, std::uint32_t>{3, 0}, {1, 1}}) {
    HealthPool p;
    auto id = p.insert({"owner", "r1"});
    ASSERT_TRUE(record_failure(*p.manager, id, p.t0));
    p.edit(id, [&](circuit::CircuitHealth& h) {
      h.suspect_targets.insert("t");
      h.unreachable_identities.insert("x");
      h.probe_request = circuit::ProbeRequest::Normal;
    });
    p.set_time(secs(after));
    auto quality = p.manager->quality_generation.load();
    record_verification_success(*p.manager, id, 30'000, false);
    auto h = p.health(id);
    EXPECT_EQ(h.consecutive_failures, count) << after;
    EXPECT_FALSE(h.retry_at);
    EXPECT_TRUE(h.suspect_targets.empty());
    EXPECT_TRUE(h.unreachable_identities.empty());
    EXPECT_EQ(h.probe_request, circuit::ProbeRequest::None);
    EXPECT_EQ(h.verification_successes, 1u);
    EXPECT_EQ(h.circuit_rtt, (circuit::RttEstimate{ms(30), ms(15)}));
    // The first latency is published, and the cleared quarantine is a change of its own.
    EXPECT_EQ(p.manager->quality_generation.load(), quality + 2);
    EXPECT_EQ(p.record(id).latency_us, 30'000u);
    EXPECT_EQ(p.manager->last_verification_success.at, p.clock.now);
  }
}

// Only a deviation beyond max(published / 4, 4 rttvar, 5 ms) moves the published latency.
TEST(CircuitHealth, LatencyIsPublishedOnClearDeviations) {
  HealthPool p;
  auto id = p.insert({"owner", "r1"});
  p.manager->circuits->with_mut(id, [](circuit::CircuitRecord& r) { r.latency_us = 40'000; });
  p.edit(id, [](circuit::CircuitHealth& h) { h.circuit_rtt = circuit::RttEstimate{ms(40), Duration::zero()}; });
  auto quality = p.manager->quality_generation.load();
  record_verification_success(*p.manager, id, 50'000, false);  // rttvar 2.5 ms: slack 10 ms
  EXPECT_EQ(p.record(id).latency_us, 40'000u);
  EXPECT_EQ(p.health(id).latency_baseline, ms(40));
  EXPECT_EQ(p.manager->quality_generation.load(), quality);
  record_verification_success(*p.manager, id, 50'000, true);  // newly verified counts anyway
  EXPECT_EQ(p.manager->quality_generation.load(), quality + 1);
  // A sustained shift is published once the variation has settled below it.
  int rounds = 0;
  while (p.record(id).latency_us == 40'000u && rounds < 100) {
    record_verification_success(*p.manager, id, 90'000, false);
    ++rounds;
  }
  EXPECT_GT(rounds, 1);
  EXPECT_EQ(p.record(id).latency_us, 90'000u);
  EXPECT_EQ(p.health(id).latency_baseline, ms(90));
  // Round trips beyond 2^64 µs are capped, not wrapped.
  record_verification_success(*p.manager, id, static_cast<circuit::LatencyMicros>(1) << 100, false);
  EXPECT_GT(p.health(id).circuit_rtt->srtt, secs(1'000'000'000));
}

TEST(CircuitHealth, ProbeRequestsEscalateAndCoolDown) {
  HealthPool p;
  auto id = p.insert({"owner", "r1"});
  EXPECT_TRUE(request_probe(*p.manager, id, false));
  EXPECT_TRUE(request_probe(*p.manager, id, true));
  EXPECT_FALSE(request_probe(*p.manager, id, true));
  EXPECT_FALSE(request_probe(*p.manager, id, false));
  EXPECT_EQ(p.health(id).probe_request, circuit::ProbeRequest::Urgent);

  auto other = p.insert({"owner", "r2"});
  EXPECT_TRUE(request_probe(*p.manager, other, true));
  EXPECT_FALSE(request_probe(*p.manager, other, false));
  p.edit(other, [&](circuit::CircuitHealth& h) {
    h.probe_request = circuit::ProbeRequest::None;
    h.probe_started_at = p.t0;
    h.probe_cooldown = secs(10);
  });
  p.set_time(secs(9));
  EXPECT_FALSE(request_probe(*p.manager, other, true));
  p.set_time(secs(10));
  EXPECT_TRUE(request_probe(*p.manager, other, true));
  EXPECT_FALSE(request_probe(*p.manager, "gone", true));
}

TEST(CircuitHealth, SelectProbesTimesEachJob) {
  HealthPool p;
  auto urgent = p.usable({"r1"});
  auto slow = p.usable({"r2"});
  auto idle = p.usable({"r3"});
  auto young = p.insert({"owner", "r4"});  // not verified: due once old enough
  auto off = p.usable({"r5"});             // its first relay is not connected
  p.edit(urgent, [](circuit::CircuitHealth& h) { h.circuit_rtt = circuit::RttEstimate{ms(200), ms(25)}; });  // RTO 300 ms
  p.edit(slow, [](circuit::CircuitHealth& h) { h.circuit_rtt = circuit::RttEstimate{ms(3'000), ms(125)}; });  // RTO 3.5 s
  ASSERT_TRUE(request_probe(*p.manager, urgent, true));
  ASSERT_TRUE(request_probe(*p.manager, slow, true));
  ASSERT_TRUE(request_probe(*p.manager, off, true));
  (void)idle;
  auto sets = p.sets({"r1", "r2", "r3", "r4"});

  auto jobs = select_probes(*p.manager, sets, 60, p.clock.now);
  std::map<std::string, Duration> timeouts;
  for (const auto& j : jobs) timeouts[j.circuit_id] = j.timeout;
  EXPECT_EQ(timeouts, (std::map<std::string, Duration>{{urgent, secs(1)}, {slow, ms(3'500)}}));
  EXPECT_EQ(jobs.front().source, "owner");
  EXPECT_TRUE(select_probes(*p.manager, sets, 60, p.clock.now).empty());  // cooling down, requests consumed

  p.set_time(secs(60));
  jobs = select_probes(*p.manager, sets, 60, p.clock.now);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0], (circuit::ProbeJob{young, "owner", "r4", secs(8)}));

  // Quarantined circuits wait for their retry instant, then are due at once.
  ASSERT_TRUE(record_failure(*p.manager, idle, p.clock.now));
  EXPECT_TRUE(select_probes(*p.manager, sets, 600, p.at(secs(61))).empty());
  jobs = select_probes(*p.manager, sets, 600, p.at(secs(62)));
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].circuit_id, idle);
  // A circuit under verification is left to it.
  p.manager->verification_reservations->insert(off, {});
  EXPECT_TRUE(select_probes(*p.manager, p.sets({"r5"}), 600, p.at(secs(63))).empty());
}

TEST(CircuitHealth, NextDeadlineSkipsProbesOfCircuitsThatCannotRun) {
  HealthPool p;
  auto draining = p.usable({"r1"});
  auto reserved = p.usable({"r2"});
  auto offline = p.usable({"r3"});
  auto sets = p.sets({"r1", "r2"});
  for (const auto& id : {draining, reserved, offline}) {
    ASSERT_TRUE(record_failure(*p.manager, id, p.t0));
    record_send(*p.manager, id, "t", p.at(secs(1)));
  }
  p.drain(draining);
  p.manager->verification_reservations->insert(reserved, {});
  // Only the acknowledgement deadlines remain: the first send plus 3 s.
  EXPECT_EQ(next_health_deadline(*p.manager, p.t0, sets), p.at(secs(4)));

  auto open = p.usable({"r4"});
  ASSERT_TRUE(record_failure(*p.manager, open, p.t0));
  EXPECT_EQ(next_health_deadline(*p.manager, p.t0, p.sets({"r4"})), p.at(secs(2)));
  // A record without request, quarantine or reroute has no probe due time at all.
  auto quiet = p.usable({"r5"});
  p.edit(quiet, [](circuit::CircuitHealth&) {});
  EXPECT_EQ(next_health_deadline(*p.manager, p.t0, p.sets({"r5"})), p.at(secs(4)));
  p.manager->circuits->clear();
  p.manager->health->clear();
  EXPECT_EQ(next_health_deadline(*p.manager, p.t0, sets), std::nullopt);
}

TEST(CircuitHealth, RelayReportsActOnceWithinFiveSeconds) {
  HealthPool p;
  auto via = p.usable({"r1", "n"});
  auto other = p.usable({"r2"});
  EXPECT_EQ(report_unreachable_via_relay(*p.manager, "r1", "n"), 1u);
  EXPECT_TRUE(p.health(via).retry_at);
  EXPECT_TRUE(is_identity_failed_elsewhere(*p.manager, "n", "r9"));
  EXPECT_FALSE(is_identity_failed_elsewhere(*p.manager, "n", "r1"));  // the reporting relay's own path

  p.set_time(secs(4));
  ASSERT_TRUE(record_failure(*p.manager, other, p.clock.now));  // no alternative any more
  record_verification_success(*p.manager, via, 1'000, false);
  EXPECT_EQ(report_unreachable_via_relay(*p.manager, "r1", "n"), 0u);  // deduplicated
  EXPECT_FALSE(p.health(via).retry_at);
  p.set_time(secs(6));
  // Past the window it acts again, but with no alternative it only asks for a probe.
  EXPECT_EQ(report_unreachable_via_relay(*p.manager, "r1", "n"), 0u);
  EXPECT_FALSE(p.health(via).retry_at);
  EXPECT_EQ(p.health(via).probe_request, circuit::ProbeRequest::Urgent);
}

TEST(CircuitHealth, RelayDepartureFailsCircuitsThroughIt) {
  HealthPool p;
  auto a = p.usable({"r1", "d"});
  auto b = p.usable({"r2", "x", "d"});
  auto first = p.usable({"d"});  // the departed one as first relay is not counted
  EXPECT_EQ(record_relay_departure(*p.manager, "d", "r2"), 1u);
  EXPECT_TRUE(p.health(b).retry_at);
  EXPECT_FALSE(p.health(a).retry_at);
  EXPECT_EQ(record_relay_departure(*p.manager, "d", std::nullopt), 2u);
  EXPECT_FALSE(p.health(first).retry_at);
}

TEST(CircuitHealth, LiveAndFreshNeedsSessionAckAndRecentVerification) {
  HealthPool p;
  auto id = p.usable({"r1"});
  ASSERT_TRUE(p.manager->install_session(id, std::make_shared<circuit::CircuitSession>(
                                     p.record(id).path,
                                     std::vector{pool_fixture::hop_session(p.at(secs(3'600)))}, 0)));
  EXPECT_FALSE(is_live_and_fresh(*p.manager, id, p.clock.now));
  record_verification_success(*p.manager, id, 1'000, false);
  record_ack(*p.manager, id, "t", p.t0, p.t0, false);
  EXPECT_TRUE(is_live_and_fresh(*p.manager, id, p.clock.now));
  EXPECT_FALSE(is_live_and_fresh(*p.manager, id, p.at(secs(31))));
  record_ack(*p.manager, id, "t", p.at(secs(590)), p.at(secs(590)), false);
  EXPECT_TRUE(is_live_and_fresh(*p.manager, id, p.at(secs(599))));
  EXPECT_FALSE(is_live_and_fresh(*p.manager, id, p.at(secs(600))));
}

// notify_one with nobody waiting keeps one permit, however often it is raised.
TEST(CircuitHealth, WakeSignalKeepsOnePermit) {
  HealthPool p;
  auto id = p.insert({"owner", "r1"});
  record_probe_miss(*p.manager, id);
  record_probe_miss(*p.manager, id);  // two raises of health_deadline_changed, no waiter
  boost::asio::io_context io;
  int woken = 0;
  for (int i = 0; i < 2; ++i)
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> {
          co_await circuit::wait_health_deadline_changed(*p.manager);
          ++woken;
        },
        boost::asio::detached);
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(woken, 1);
  p.manager->health_deadline_changed->notify_one();
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(woken, 2);
  io.stop();
}

}  // namespace circuit_health_test
