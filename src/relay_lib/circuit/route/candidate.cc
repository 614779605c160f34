#include "relay_lib/circuit/route/candidate.h"

#include <limits>

namespace relay_lib::circuit::route {

std::string_view name(RouteChangeReason reason) {
  static constexpr std::string_view kNames[] = {"InitialNoPrior", "IneligiblePrior", "InitialDominance",
                                                "SustainedImprovement"};
  static_assert(std::size(kNames) == static_cast<std::size_t>(RouteChangeReason::SustainedImprovement) + 1);
  return kNames[static_cast<std::size_t>(reason)];
}

std::uint64_t authenticated_work(const pow::difficulty::Difficulty& d) {
  __extension__ using U128 = unsigned __int128;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const U128 costs = U128{d.t_cost} * d.m_cost;  // below 2^64
  if (costs == 0) return 0;
  if (d.n_bits >= 64) return kMax;
  const U128 work = costs << d.n_bits;  // below 2^128
  return work > kMax ? kMax : static_cast<std::uint64_t>(work);
}

}  // namespace relay_lib::circuit::route
