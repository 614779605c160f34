// The route's difficulty balancer: picks in proportion to how cheap each candidate's proof of
// work is, ties by latency then id, credits forgotten with their candidate and clamped.
#include "relay_lib/circuit/balance.h"

#include <gtest/gtest.h>

namespace circuit_balance_test {

namespace balance = relay_lib::circuit::balance;
namespace route = relay_lib::circuit::route;

route::RouteCandidate candidate(std::string id, std::uint64_t work, std::optional<std::uint64_t> latency = std::nullopt) {
  return {.circuit_id = std::move(id),
          .score = {.latency_us = latency ? std::optional<route::Micros128>(*latency) : std::nullopt,
                    .delivery = std::nullopt,
                    .authenticated_work = work,
                    .relay_hops = 1,
                    .verified = true,
                    .held = false}};
}

std::map<std::string, int> count_picks(balance::DifficultyBalancer& b, const std::vector<route::RouteCandidate>& list,
                                       int picks) {
  std::map<std::string, int> seen;
  for (int i = 0; i < picks; ++i) ++seen[b.pick(list).value()];
  return seen;
}

TEST(DifficultyBalancer, WeightsFollowTheCheapestWork) {
  struct Case {
    std::uint64_t min_work, work, weight;
  };
  for (auto c : {Case{100, 100, 1'000'000}, Case{100, 200, 500'000}, Case{3, 7, 428'571}, Case{1, 2'000'000, 1},
                 Case{0, 5, 1}, Case{0, 0, 1}, Case{5, 0, 1'000'000},  // a work of 0 counts as 1, capped
                 Case{~0ull, ~0ull, 1'000'000}})
    EXPECT_EQ(balance::weight(c.min_work, c.work), c.weight) << c.min_work << " " << c.work;
}

TEST(DifficultyBalancer, PicksInProportionToCheapness) {
  balance::DifficultyBalancer b;
  const std::vector list{candidate("a", 100), candidate("b", 200)};
  EXPECT_EQ(b.pick(list), "a");
  EXPECT_EQ(b.pick(list), "b");
  EXPECT_EQ(b.pick(list), "a");
  auto seen = count_picks(b, list, 2'997);
  EXPECT_EQ(seen["a"] + 2, 2'000);
  EXPECT_EQ(seen["b"] + 1, 1'000);
  EXPECT_EQ(b.pick({}), std::nullopt);
}

TEST(DifficultyBalancer, ASingleCandidateKeepsCreditZero) {
  balance::DifficultyBalancer b;
  const std::vector list{candidate("only", 1234)};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(b.pick(list), "only");
    EXPECT_EQ(b.credit("only"), balance::Credit{0});
  }
}

TEST(DifficultyBalancer, EqualWorkAlternatesFromTheFasterThenTheSmallerId) {
  balance::DifficultyBalancer by_latency;
  const std::vector timed{candidate("a", 100, 900), candidate("b", 100, 500)};
  EXPECT_EQ(by_latency.pick(timed), "b");
  EXPECT_EQ(by_latency.pick(timed), "a");
  EXPECT_EQ(by_latency.pick(timed), "b");
  // Without latency a candidate counts as slower than one with it; without either, the id decides.
  balance::DifficultyBalancer untimed;
  EXPECT_EQ(untimed.pick({candidate("a", 100), candidate("b", 100, 5'000'000)}), "b");
  balance::DifficultyBalancer by_id;
  const std::vector same{candidate("a", 100, 7), candidate("b", 100, 7)};
  EXPECT_EQ(by_id.pick(same), "a");
  EXPECT_EQ(by_id.pick(same), "b");
}

TEST(DifficultyBalancer, ZeroWorkMakesPlainRoundRobin) {
  balance::DifficultyBalancer b;
  const std::vector list{candidate("a", 0), candidate("b", 1'000'000), candidate("c", 7)};
  auto seen = count_picks(b, list, 300);
  EXPECT_EQ(seen, (std::map<std::string, int>{{"a", 100}, {"b", 100}, {"c", 100}}));
}

TEST(DifficultyBalancer, CreditsLeaveWithTheirCandidateAndAreClampedToTwiceTheTotal) {
  balance::DifficultyBalancer b;
  EXPECT_EQ(b.pick({candidate("a", 1), candidate("b", 1)}), "a");
  EXPECT_EQ(b.credit("a"), balance::Credit{-1'000'000});
  EXPECT_EQ(b.credit("b"), balance::Credit{1'000'000});
  // Now every weight is 1 (a work of 0): credits are clamped to ±4 before the weight is added.
  EXPECT_EQ(b.pick({candidate("a", 0), candidate("b", 0)}), "b");
  EXPECT_EQ(b.credit("a"), balance::Credit{-3});
  EXPECT_EQ(b.credit("b"), balance::Credit{3});
  // "b" leaves and loses its credit; back, it starts from 0.
  EXPECT_EQ(b.pick({candidate("a", 0)}), "a");
  EXPECT_EQ(b.credit("b"), std::nullopt);
  EXPECT_EQ(b.pick({candidate("a", 0), candidate("b", 0)}), "b");
  EXPECT_EQ(b.credit("b"), balance::Credit{-1});
}

}  // namespace circuit_balance_test
