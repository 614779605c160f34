// The difficulty balancer of one route: when route selection must pick a new circuit among equally
// acceptable candidates, it spreads successive picks over them in proportion to how cheap the
// proof of work of each circuit's first relay is (smooth weighted round robin: a circuit demanding
// twice the work of the cheapest is picked half as often). Credits are kept per circuit between
// picks; a circuit that stops being a candidate loses its credit.
//
//   std::lock_guard lock(slot->mutex);                    // one balancer per route key
//   auto id = slot->balancer.pick(candidates);            // sorted by circuit id
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "relay_lib/circuit/route/candidate.h"

namespace relay_lib::circuit::balance {

__extension__ typedef __int128 Credit;

inline constexpr std::uint64_t kMaxWeight = 1'000'000;

// 1..1,000,000: min_work × 1,000,000 ÷ work (a work of 0 counting as 1), capped.
std::uint64_t weight(std::uint64_t min_work, std::uint64_t work);

class DifficultyBalancer {
 public:
  // The picked circuit id; none for an empty list. `candidates` is sorted by circuit id.
  std::optional<std::string> pick(const std::vector<route::RouteCandidate>& candidates);
  // The circuit's credit, if it has one.
  std::optional<Credit> credit(const std::string& circuit_id) const;

 private:
  std::map<std::string, Credit, std::less<>> credits_;
};

// A route's balancer with the mutex route selection holds for the whole selection.
struct BalancerSlot {
  std::mutex mutex;
  DifficultyBalancer balancer;
};

}  // namespace relay_lib::circuit::balance
