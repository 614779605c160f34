#include "relay_lib/circuit/balance.h"

#include <algorithm>
#include <limits>

namespace relay_lib::circuit::balance {
namespace {

__extension__ typedef unsigned __int128 U128;
constexpr Credit kCreditMax = static_cast<Credit>(~U128{0} >> 1);
constexpr Credit kCreditMin = -kCreditMax - 1;

Credit saturating_add(Credit a, Credit b) {
  if (b > 0 && a > kCreditMax - b) return kCreditMax;
  if (b < 0 && a < kCreditMin - b) return kCreditMin;
  return a + b;
}

// Smaller latency first; a candidate without one is slower than any with one.
bool faster(const route::CandidateScore& a, const route::CandidateScore& b) {
  if (!a.latency_us) return false;
  return !b.latency_us || *a.latency_us < *b.latency_us;
}

}  // namespace

std::uint64_t weight(std::uint64_t min_work, std::uint64_t work) {
  const U128 w = work == 0 ? 1 : work;
  const U128 scaled = U128{min_work} * kMaxWeight;
  if (scaled < w) return 1;
  return static_cast<std::uint64_t>(std::min<U128>(scaled / w, kMaxWeight));
}

std::optional<Credit> DifficultyBalancer::credit(const std::string& circuit_id) const {
  auto it = credits_.find(circuit_id);
  if (it == credits_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> DifficultyBalancer::pick(const std::vector<route::RouteCandidate>& candidates) {
  if (candidates.empty()) return std::nullopt;
  std::uint64_t min_work = std::numeric_limits<std::uint64_t>::max();
  for (const auto& c : candidates) min_work = std::min(min_work, c.score.authenticated_work);
  std::erase_if(credits_, [&](const auto& entry) {
    return !std::ranges::binary_search(candidates, entry.first, std::less<>{}, &route::RouteCandidate::circuit_id);
  });
  std::vector<std::uint64_t> weights;
  weights.reserve(candidates.size());
  Credit total = 0;  // at most 1,000,000 per candidate: no overflow
  for (const auto& c : candidates) {
    weights.push_back(weight(min_work, c.score.authenticated_work));
    total += static_cast<Credit>(weights.back());
  }
  const Credit bound = saturating_add(total, total);
  std::size_t best = 0;
  Credit best_credit = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    Credit& credit = credits_[candidates[i].circuit_id];
    credit = saturating_add(std::clamp(credit, -bound, bound), static_cast<Credit>(weights[i]));
    const auto& best_score = candidates[best].score;
    bool better = i == 0 || credit > best_credit;
    if (!better && credit == best_credit) {
      const auto& score = candidates[i].score;
      if (faster(score, best_score)) better = true;
      else if (!faster(best_score, score) && candidates[i].circuit_id < candidates[best].circuit_id) better = true;
    }
    if (better) {
      best = i;
      best_credit = credit;
    }
  }
  Credit& chosen = credits_[candidates[best].circuit_id];
  chosen = saturating_add(chosen, -total);
  return candidates[best].circuit_id;
}

}  // namespace relay_lib::circuit::balance
