#include "relay_lib/circuit/delivery_cost.h"

#include <algorithm>
#include <limits>

#include "common/log.h"
#include "relay_lib/circuit/route/candidate.h"

namespace relay_lib::circuit::delivery_cost {
namespace {

constexpr std::string_view kTarget = "relay_lib::circuit::delivery_cost";

// By cost, then by circuit id.
bool cheaper(const route::RouteCandidate& a, const route::RouteCandidate& b) {
  if (*a.score.delivery != *b.score.delivery) return *a.score.delivery < *b.score.delivery;
  return a.circuit_id < b.circuit_id;
}

const route::RouteCandidate* cheapest(const std::vector<route::RouteCandidate>& candidates) {
  const route::RouteCandidate* best = nullptr;
  for (const auto& c : candidates)
    if (!best || cheaper(c, *best)) best = &c;
  return best;
}

bool every_candidate_has_a_cost(const std::vector<route::RouteCandidate>& candidates) {
  return std::ranges::all_of(candidates, [](const auto& c) { return c.score.delivery.has_value(); });
}

// The decimal digits of `value` below one `unit`, without trailing zeros ("" for none).
std::string fraction(std::uint64_t value, std::uint64_t unit) {
  std::string digits;
  for (std::uint64_t step = unit / 10; step > 0 && value > 0; step /= 10) {
    digits.push_back(static_cast<char>('0' + value / step));
    value %= step;
  }
  return digits.empty() ? digits : "." + digits;
}

}  // namespace

DeliveryCost cost_of(common::Duration expected, common::Duration noise) {
  return {.exceeds_staleness_budget = expected > kStalenessBudget, .expected = expected, .noise = noise};
}

common::Duration margin(const DeliveryCost& cost) {
  return std::max({cost.expected.div(4), cost.noise, kMarginFloor});
}

const route::RouteCandidate* cheaper_challenger(const route::RouteCandidate& own,
                                                const std::vector<route::RouteCandidate>& candidates) {
  const route::RouteCandidate* best = nullptr;
  for (const auto& c : candidates) {
    if (c.circuit_id == own.circuit_id || c.score.held || !c.score.delivery) continue;
    if (!best || cheaper(c, *best)) best = &c;
  }
  if (!best) return nullptr;
  const DeliveryCost& mine = *own.score.delivery;
  const DeliveryCost& theirs = *best->score.delivery;
  if (theirs.exceeds_staleness_budget != mine.exceeds_staleness_budget)
    return mine.exceeds_staleness_budget ? best : nullptr;
  return theirs.expected.saturating_add(margin(mine)) < mine.expected ? best : nullptr;
}

const route::RouteCandidate* lighter_challenger(const route::RouteCandidate& own,
                                                const std::vector<route::RouteCandidate>& candidates) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  auto key = [](const route::RouteCandidate& c) {
    // A candidate without latency comes first.
    return std::tuple(c.score.authenticated_work, c.score.latency_us.has_value(), c.score.latency_us.value_or(0),
                      std::string_view(c.circuit_id));
  };
  const route::RouteCandidate* best = nullptr;
  for (const auto& c : candidates) {
    if (c.circuit_id == own.circuit_id || c.score.held) continue;
    const std::uint64_t work = c.score.authenticated_work;
    const std::uint64_t scaled = work > kMax / kLighterWorkFactor ? kMax : work * kLighterWorkFactor;
    if (scaled > own.score.authenticated_work) continue;
    if (!best || key(c) < key(*best)) best = &c;
  }
  return best;
}

void retain_cheapest_band(std::vector<route::RouteCandidate>& candidates) {
  if (candidates.empty() || !every_candidate_has_a_cost(candidates)) return;
  const DeliveryCost floor = *cheapest(candidates)->score.delivery;
  const auto limit = floor.expected.checked_add(margin(floor));
  std::erase_if(candidates, [&](const route::RouteCandidate& c) {
    const DeliveryCost& cost = *c.score.delivery;
    if (cost.exceeds_staleness_budget != floor.exceeds_staleness_budget) return true;
    return limit && cost.expected > *limit;
  });
}

void warn_if_every_candidate_stale(const std::vector<route::RouteCandidate>& candidates) {
  if (candidates.empty() || !every_candidate_has_a_cost(candidates)) return;
  const DeliveryCost& floor = *cheapest(candidates)->score.delivery;
  if (!floor.exceeds_staleness_budget) return;
  __extension__ using U128 = unsigned __int128;
  const U128 expected_ms = U128{floor.expected.secs()} * 1'000 + floor.expected.subsec_nanos() / 1'000'000;
  common::log::warn(kTarget, "every eligible circuit exceeds the recipient staleness budget; routing through the cheapest",
                    {{"expected_ms", fmt::to_string(expected_ms)}, {"budget_ms", kStalenessBudget.as_millis()}});
}

std::string debug_duration(common::Duration d) {
  if (d.secs() > 0) return fmt::format("{}{}s", d.secs(), fraction(d.subsec_nanos(), common::Duration::kNanosPerSecond));
  const std::uint32_t ns = d.subsec_nanos();
  if (ns >= 1'000'000) return fmt::format("{}{}ms", ns / 1'000'000, fraction(ns % 1'000'000, 1'000'000));
  if (ns >= 1'000) return fmt::format("{}{}µs", ns / 1'000, fraction(ns % 1'000, 1'000));
  return fmt::format("{}ns", ns);
}

}  // namespace relay_lib::circuit::delivery_cost
