// The delivery cost of a route candidate: how long a packet over the circuit takes to mine and
// deliver (the expected proof time plus the circuit's latency) with a noise allowance from its
// round-trip variance, against the recipient's staleness budget of 7 s. Route selection uses it
// to challenge a route's circuit, to keep only the near-cheapest candidates before balancing,
// and to warn when no circuit delivers within the budget.
//
//   if (auto* b = delivery_cost::cheaper_challenger(own, candidates)) switch_to(*b);
//   delivery_cost::warn_if_every_candidate_stale(candidates);
//   delivery_cost::retain_cheapest_band(candidates);
#pragma once

#include <compare>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/duration.h"

namespace relay_lib::circuit::route {
struct RouteCandidate;
}

namespace relay_lib::circuit::delivery_cost {

inline constexpr common::Duration kStalenessBudget = common::Duration::from_secs(7);
inline constexpr common::Duration kMarginFloor = common::Duration::from_millis(5);
inline constexpr std::uint64_t kLighterWorkFactor = 8;

struct DeliveryCost {
  bool exceeds_staleness_budget = false;  // expected > kStalenessBudget
  common::Duration expected{};            // proof time + latency
  common::Duration noise{};               // 4 × rttvar, or zero
  // Within budget first, then the smaller expected, then the smaller noise.
  friend auto operator<=>(const DeliveryCost&, const DeliveryCost&) = default;
  friend bool operator==(const DeliveryCost&, const DeliveryCost&) = default;
};

DeliveryCost cost_of(common::Duration expected, common::Duration noise);
// max(expected / 4, noise, 5 ms).
common::Duration margin(const DeliveryCost& cost);

// A candidate other than `own` (which has a cost), not held and with a cost, that is clearly
// cheaper; null for none. The result points into `candidates`.
const route::RouteCandidate* cheaper_challenger(const route::RouteCandidate& own,
                                                const std::vector<route::RouteCandidate>& candidates);
// For `own` without a cost: the lightest candidate other than it, not held, whose work × 8 is at
// most its own; null for none.
const route::RouteCandidate* lighter_challenger(const route::RouteCandidate& own,
                                                const std::vector<route::RouteCandidate>& candidates);
// Keeps the candidates of the cheapest one's budget class within its margin; nothing changes
// while any candidate lacks a cost.
void retain_cheapest_band(std::vector<route::RouteCandidate>& candidates);
// WARN when every candidate has a cost and even the cheapest exceeds the budget.
void warn_if_every_candidate_stale(const std::vector<route::RouteCandidate>& candidates);

// A duration as a debug value: "0ns", "750µs", "12ms", "1.5s".
std::string debug_duration(common::Duration d);

}  // namespace relay_lib::circuit::delivery_cost

// "DeliveryCost { exceeds_staleness_budget: false, expected: 12ms, noise: 0ns }".
template <>
struct fmt::formatter<relay_lib::circuit::delivery_cost::DeliveryCost> : fmt::formatter<std::string_view> {
  auto format(const relay_lib::circuit::delivery_cost::DeliveryCost& c, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "DeliveryCost {{ exceeds_staleness_budget: {}, expected: {}, noise: {} }}",
                          c.exceeds_staleness_budget, relay_lib::circuit::delivery_cost::debug_duration(c.expected),
                          relay_lib::circuit::delivery_cost::debug_duration(c.noise));
  }
};
