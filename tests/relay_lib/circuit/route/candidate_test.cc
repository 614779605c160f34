// One candidate per circuit as route selection scores it: the delivery cost against the 7 s
// staleness budget to the nanosecond, the noise only from a health record of four samples, and
// the authenticated work of the target difficulty.
#include "relay_lib/circuit/route/candidate.h"

#include <gtest/gtest.h>

#include "relay_lib/circuit/health.h"
#include "relay_lib/circuit/route/route_fixture.h"
#include "relay_lib/circuit/route/selection.h"

namespace route_candidate_test {

namespace circuit = relay_lib::circuit;
using common::Duration;

struct Candidates : route_fixture::RoutePool {
  // Express proofs at `secs` per unit of work; a circuit of policy bits 1 demands 2 units.
  void rate(double secs) {
    std::lock_guard lock(manager->work_rate.mutex);
    manager->work_rate.express_secs_per_unit = secs;
  }
  std::optional<circuit::route::RouteCandidate> of(const std::string& id) {
    for (auto& c : route_candidates(*manager, request()))
      if (c.circuit_id == id) return c;
    return std::nullopt;
  }
  void samples(const std::string& id, std::uint32_t count, Duration rttvar) {
    edit_health(id, [&](circuit::CircuitHealth& h) {
      h.verification_successes = count;
      h.circuit_rtt = circuit::RttEstimate{Duration::from_millis(100), rttvar};
    });
  }
};

TEST(RouteCandidate, ExpectedCostIsLatencyPlusProofAgainstTheSevenSecondBudget) {
  struct Row {
    double secs_per_unit;  // × 2 units of work
    Duration expected;
    bool exceeds;
  };
  const Row rows[] = {
      {0.25, Duration::from_secs(7), false},              // 6.5 s + 0.5 s: exactly the budget
      {0.2500000005, Duration(7, 1), true},               // 6.5 s + 0.500000001 s
      {0.0, Duration(6, 500'000'000), false},
  };
  for (const auto& r : rows) {
    Candidates p;
    auto id = p.circuit({"r1", "t1"}, 6'500'000);
    p.rate(r.secs_per_unit);
    auto c = p.of(id);
    ASSERT_TRUE(c && c->score.delivery) << r.secs_per_unit;
    EXPECT_EQ(c->score.delivery->expected, r.expected) << r.secs_per_unit;
    EXPECT_EQ(c->score.delivery->exceeds_staleness_budget, r.exceeds) << r.secs_per_unit;
    EXPECT_EQ(c->score.relay_hops, 2u);  // owner, r1, t1: three hops
    EXPECT_TRUE(c->score.verified);
  }
}

TEST(RouteCandidate, WithoutLatencyOrCalibrationTheCostIsAbsentNotAFailure) {
  Candidates p;
  auto unmeasured = p.circuit({"r1", "t1"});
  auto measured = p.circuit({"r2", "t1"}, 30'000);
  p.set_latency(unmeasured, 0);
  p.manager->circuits->with_mut(unmeasured, [](circuit::CircuitRecord& r) {
    r.latency_us = circuit::LatencyMicros{1} << 64;  // too large for a duration
  });
  ASSERT_TRUE(p.of(measured));
  EXPECT_FALSE(p.of(measured)->score.delivery);  // no proof-time calibration yet
  p.rate(0.001);
  EXPECT_TRUE(p.of(measured)->score.delivery);
  auto big = p.of(unmeasured);
  ASSERT_TRUE(big);
  EXPECT_FALSE(big->score.delivery);
  EXPECT_EQ(big->score.latency_us, circuit::LatencyMicros{1} << 64);  // copied unchanged
}

TEST(RouteCandidate, NoiseNeedsFourSamplesAndHeldNeedsAFailure) {
  Candidates p;
  auto id = p.circuit({"r1"}, 10'000);
  p.rate(0.001);
  p.samples(id, 3, Duration::from_millis(7));
  EXPECT_EQ(p.of(id)->score.delivery->noise, Duration{});
  EXPECT_EQ(p.of(id)->score.relay_hops, 1u);
  EXPECT_FALSE(p.of(id)->score.held);
  p.samples(id, 4, Duration::from_millis(7));
  EXPECT_EQ(p.of(id)->score.delivery->noise, Duration::from_millis(28));
  p.edit_health(id, [](circuit::CircuitHealth& h) { h.consecutive_failures = 1; });
  EXPECT_TRUE(p.of(id)->score.held);
}

TEST(RouteCandidate, AuthenticatedWorkIsTheTargetDifficultysCostsTimesTwoToItsBits) {
  Candidates p;
  auto id = p.circuit({"r1"}, std::nullopt, 20);
  EXPECT_EQ(p.of(id)->score.authenticated_work, 8'388'608u);  // t_cost 1 × m_cost 8 × 2^20
  relay_lib::pow::difficulty::Difficulty d{.express = false, .t_cost = 1u << 20, .m_cost = 1u << 20, .n_bits = 40};
  EXPECT_EQ(circuit::route::authenticated_work(d), UINT64_MAX);  // saturates
  d.n_bits = 64;
  d.t_cost = d.m_cost = 1;
  EXPECT_EQ(circuit::route::authenticated_work(d), UINT64_MAX);
  d.n_bits = 63;
  EXPECT_EQ(circuit::route::authenticated_work(d), std::uint64_t{1} << 63);
}

}  // namespace route_candidate_test
