// Which Home members' file-sharing states are fresh enough to publish in the Home directory: a
// member whose admitted lease was active less than a minute ago and carries file sharing.
//
//   auto states = directory::fresh_sharing_states(members, leases, now_ms,
//                                                 [](const Lease& l) { return l.last_activity_ms(); },
//                                                 [](const Lease& l) { return admission::sharing_state(l); });
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ranges>
#include <type_traits>
#include <utility>
#include <vector>

namespace mesh_vpn::home_runtime::directory {

inline constexpr std::uint64_t kSharingFreshMillis = 60'000;

// For each identity of `members`, in their order: its lease in `leases` (a map from identity to
// lease), skipped when absent, without recorded activity (`activity_of` gives the last activity
// in milliseconds, or none), active 60,000 ms ago or longer (an activity time ahead of `now_ms`
// counts as age 0), or without file sharing (`sharing_of` gives the lease's sharing state, read
// under the lease's own lock, or none).
template <std::ranges::input_range Members, typename Leases, typename Activity, typename Sharing>
auto fresh_sharing_states(const Members& members, const Leases& leases, std::uint64_t now_ms, Activity activity_of,
                          Sharing sharing_of) {
  using State =
      typename std::remove_cvref_t<std::invoke_result_t<Sharing, const typename Leases::mapped_type&>>::value_type;
  std::vector<State> out;
  for (const auto& member : members) {
    auto found = leases.find(member);
    if (found == leases.end()) continue;
    std::optional<std::uint64_t> active = std::invoke(activity_of, found->second);
    if (!active) continue;
    std::uint64_t age = now_ms > *active ? now_ms - *active : 0;
    if (age >= kSharingFreshMillis) continue;
    auto state = std::invoke(sharing_of, found->second);
    if (state) out.push_back(*state);
  }
  return out;
}

}  // namespace mesh_vpn::home_runtime::directory
