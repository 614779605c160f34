// Delivery costs against the staleness budget: margins, the cheaper and the lighter challenger,
// the cheapest band before balancing, and the warning when every circuit is too slow (also as
// route selection meets it).
#include "relay_lib/circuit/delivery_cost.h"

#include <gtest/gtest.h>

#include "relay_lib/circuit/pacing.h"
#include "relay_lib/circuit/route/candidate.h"
#include "relay_lib/circuit/route/route_fixture.h"
#include "relay_lib/circuit/route/selection.h"

namespace circuit_delivery_cost_test {

namespace delivery_cost = relay_lib::circuit::delivery_cost;
namespace route = relay_lib::circuit::route;
using common::Duration;
using delivery_cost::DeliveryCost;

Duration ms(std::uint64_t v) { return Duration::from_millis(v); }

route::RouteCandidate candidate(std::string id, std::optional<Duration> expected, Duration noise = {},
                                std::uint64_t work = 16, bool held = false) {
  std::optional<DeliveryCost> cost;
  if (expected) cost = delivery_cost::cost_of(*expected, noise);
  return {.circuit_id = std::move(id),
          .score = {.latency_us = std::nullopt, .delivery = cost, .authenticated_work = work, .relay_hops = 1,
                    .verified = true, .held = held}};
}

std::vector<std::string> ids(const std::vector<route::RouteCandidate>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.circuit_id);
  return out;
}

std::string challenger_id(const route::RouteCandidate* c) { return c ? c->circuit_id : "none"; }

TEST(DeliveryCost, TheBudgetIsSevenSecondsAndTheMarginAtLeastFiveMilliseconds) {
  EXPECT_FALSE(delivery_cost::cost_of(Duration::from_secs(7), {}).exceeds_staleness_budget);
  EXPECT_TRUE(delivery_cost::cost_of(Duration(7, 1), {}).exceeds_staleness_budget);
  struct Case {
    Duration expected, noise, margin;
  };
  for (auto c : {Case{ms(12), {}, ms(5)}, Case{ms(40), ms(2), ms(10)}, Case{ms(40), ms(16), ms(16)},
                 Case{Duration(5, 3), {}, Duration(1, 250'000'000)},  // exact to the nanosecond
                 Case{Duration::max(), {}, Duration::max().div(4)}})
    EXPECT_EQ(delivery_cost::margin(delivery_cost::cost_of(c.expected, c.noise)), c.margin)
        << delivery_cost::debug_duration(c.expected);
  // Within the budget first, then the smaller expected, then the smaller noise.
  EXPECT_LT(delivery_cost::cost_of(ms(7'000), ms(900)), delivery_cost::cost_of(Duration(7, 1), {}));
  EXPECT_LT(delivery_cost::cost_of(ms(10), ms(9)), delivery_cost::cost_of(ms(11), {}));
  EXPECT_LT(delivery_cost::cost_of(ms(10), ms(1)), delivery_cost::cost_of(ms(10), ms(2)));
}

TEST(DeliveryCost, ACheaperChallengerMustBeatTheCurrentCostByItsMargin) {
  const auto own = candidate("own", ms(100));  // margin 25 ms
  EXPECT_EQ(challenger_id(delivery_cost::cheaper_challenger(own, {own, candidate("x", ms(74))})), "x");
  EXPECT_EQ(challenger_id(delivery_cost::cheaper_challenger(own, {own, candidate("x", ms(75))})), "none");
  // The least cost is the one weighed; equal costs by id; held and unmeasured candidates never.
  EXPECT_EQ(challenger_id(delivery_cost::cheaper_challenger(
                own, {candidate("c", ms(50)), candidate("b", ms(50)), candidate("z", ms(60)), own,
                      candidate("held", ms(1), {}, 16, true), candidate("unmeasured", std::nullopt)})),
            "b");
  EXPECT_EQ(challenger_id(delivery_cost::cheaper_challenger(own, {own})), "none");

  // Across the budget: a stale route yields to any fresh one, a fresh route never to a stale one.
  const auto stale = candidate("stale", ms(7'010));
  EXPECT_EQ(challenger_id(delivery_cost::cheaper_challenger(stale, {stale, candidate("x", ms(7'000))})), "x");
  EXPECT_EQ(challenger_id(delivery_cost::cheaper_challenger(own, {own, candidate("x", ms(7'001))})), "none");
  // Both stale: the margin rule again, with the current one's margin (3 s).
  const auto slow = candidate("slow", ms(12'000));
  EXPECT_EQ(challenger_id(delivery_cost::cheaper_challenger(slow, {slow, candidate("x", ms(8'999))})), "x");
  EXPECT_EQ(challenger_id(delivery_cost::cheaper_challenger(slow, {slow, candidate("x", ms(9'000))})), "none");
}

TEST(DeliveryCost, ALighterChallengerNeedsAnEighthOfTheWork) {
  const auto own = candidate("own", std::nullopt, {}, 800);
  EXPECT_EQ(challenger_id(delivery_cost::lighter_challenger(own, {own, candidate("x", std::nullopt, {}, 100)})), "x");
  EXPECT_EQ(challenger_id(delivery_cost::lighter_challenger(own, {own, candidate("x", std::nullopt, {}, 101)})), "none");
  // An eightfold that would wrap 64 bits counts as the largest work, not as a small one.
  EXPECT_EQ(challenger_id(delivery_cost::lighter_challenger(own, {candidate("x", std::nullopt, {}, 1ull << 61)})), "none");
  // The least work, then no latency before any latency, then the smaller latency, then the id.
  auto timed = [](std::string id, std::uint64_t work, std::optional<std::uint64_t> latency) {
    auto c = candidate(std::move(id), std::nullopt, {}, work);
    if (latency) c.score.latency_us = *latency;
    return c;
  };
  auto held = timed("held", 1, std::nullopt);
  held.score.held = true;
  EXPECT_EQ(challenger_id(delivery_cost::lighter_challenger(
                own, {timed("a", 50, 10), timed("b", 40, 900), timed("c", 40, 30), held})),
            "c");
  EXPECT_EQ(challenger_id(delivery_cost::lighter_challenger(own, {timed("a", 40, 30), timed("b", 40, std::nullopt)})), "b");
  EXPECT_EQ(challenger_id(delivery_cost::lighter_challenger(own, {timed("b", 40, 30), timed("a", 40, 30)})), "a");
}

TEST(DeliveryCost, TheBandKeepsTheCheapestClassWithinItsMargin) {
  std::vector list{candidate("a", ms(55)), candidate("b", ms(40)), candidate("c", ms(50)),
                   candidate("d", ms(50), ms(3)), candidate("e", ms(7'001))};
  delivery_cost::retain_cheapest_band(list);  // cheapest 40 ms, margin 10 ms: up to 50 ms included
  EXPECT_EQ(ids(list), (std::vector<std::string>{"b", "c", "d"}));

  std::vector stale{candidate("a", ms(9'000)), candidate("b", ms(8'000)), candidate("c", ms(10'001))};
  delivery_cost::retain_cheapest_band(stale);  // all stale: margin 2 s
  EXPECT_EQ(ids(stale), (std::vector<std::string>{"a", "b"}));

  std::vector huge{candidate("a", Duration::max()), candidate("b", Duration::max() - ms(1)), candidate("c", ms(1))};
  huge.pop_back();
  delivery_cost::retain_cheapest_band(huge);  // the limit overflows: the whole class stays
  EXPECT_EQ(ids(huge), (std::vector<std::string>{"a", "b"}));

  std::vector mixed{candidate("a", ms(40)), candidate("b", ms(900)), candidate("c", std::nullopt)};
  delivery_cost::retain_cheapest_band(mixed);  // one without a cost: unchanged
  EXPECT_EQ(ids(mixed), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(DeliveryCost, TheWarningNeedsEveryCandidateStale) {
  route_fixture::Capture capture;
  constexpr std::string_view kWarning =
      "every eligible circuit exceeds the recipient staleness budget; routing through the cheapest";
  delivery_cost::warn_if_every_candidate_stale({candidate("a", ms(7'001)), candidate("b", ms(7'000))});
  delivery_cost::warn_if_every_candidate_stale({candidate("a", ms(9'000)), candidate("b", std::nullopt)});
  delivery_cost::warn_if_every_candidate_stale({});
  EXPECT_TRUE(capture.records(kWarning).empty());
  delivery_cost::warn_if_every_candidate_stale({candidate("a", Duration(9, 999'999)), candidate("b", Duration(7, 2'500'000))});
  auto warnings = capture.records(kWarning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, common::log::Level::Warn);
  EXPECT_EQ(warnings[0].target, "relay_lib::circuit::delivery_cost");
  ASSERT_EQ(warnings[0].fields.size(), 2u);
  EXPECT_EQ(warnings[0].fields[0].name, "expected_ms");
  EXPECT_EQ(warnings[0].fields[0].value, "7002");
  EXPECT_EQ(warnings[0].fields[1].name, "budget_ms");
  EXPECT_EQ(warnings[0].fields[1].value, "7000");
}

TEST(DeliveryCost, RouteSelectionRoutesThroughTheCheapestWhenAllAreStale) {
  route_fixture::Capture capture;
  route_fixture::RoutePool p;
  // Proofs take no time here: a circuit's cost is its latency.
  relay_lib::circuit::pacing::record_rate_sample(*p.manager, route_fixture::express(1), Duration{});
  auto slow = p.circuit({"r1", "t1"}, 9'000'000);
  auto slower = p.circuit({"r2", "t1"}, 12'000'000);
  auto candidates = route_candidates(*p.manager, p.request());
  ASSERT_EQ(candidates.size(), 2u);
  for (const auto& c : candidates) ASSERT_TRUE(c.score.delivery) << c.circuit_id;
  auto lease = p.select();
  ASSERT_TRUE(lease) << lease.error();
  EXPECT_EQ(lease->circuit_id, slow);
  auto warnings = capture.records("every eligible circuit exceeds the recipient staleness budget; routing through the cheapest");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(*warnings[0].field("expected_ms"), "9000");
  EXPECT_EQ(*warnings[0].field("budget_ms"), "7000");
  EXPECT_NE(capture.records("Authenticated route lease changed").at(0).field("new_score")->find(
                "delivery: Some(DeliveryCost { exceeds_staleness_budget: true, expected: 9s, noise: 0ns })"),
            std::string::npos);

  // A circuit within the budget is a challenger of the stale route, however small the gain.
  auto fresh = p.circuit({"r3", "t1"}, 6'999'000);
  EXPECT_EQ(p.select()->pending->circuit_id, fresh);
  (void)slower;
}

TEST(DeliveryCost, DurationsAsDebugValues) {
  EXPECT_EQ(delivery_cost::debug_duration({}), "0ns");
  EXPECT_EQ(delivery_cost::debug_duration(Duration::from_nanos(999)), "999ns");
  EXPECT_EQ(delivery_cost::debug_duration(Duration::from_micros(750)), "750µs");
  EXPECT_EQ(delivery_cost::debug_duration(Duration::from_nanos(1'500)), "1.5µs");
  EXPECT_EQ(delivery_cost::debug_duration(ms(12)), "12ms");
  EXPECT_EQ(delivery_cost::debug_duration(Duration::from_nanos(12'000'001)), "12.000001ms");
  EXPECT_EQ(delivery_cost::debug_duration(Duration(7, 1)), "7.000000001s");
  EXPECT_EQ(delivery_cost::debug_duration(ms(1'500)), "1.5s");
}

}  // namespace circuit_delivery_cost_test
