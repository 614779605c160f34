// When the relay client's pending-delivery sweeper must next wake up: each delivery is due 120
// seconds after it started, or at its retry instant when that is earlier and it is not marked.
//
//   auto wake = pending::next_wakeup(table, now + idle, [](const auto& kv) { return kv.second.timing; });
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <ranges>

namespace relay_lib::pending {

using Instant = std::chrono::steady_clock::time_point;

// The three fields of a pending delivery that the wake-up reads.
struct Timing {
  Instant start{};
  std::optional<Instant> retry{};
  bool marked = false;
};

inline constexpr std::chrono::seconds kDeliveryTimeout{120};

// start + 120 s (saturating), or the retry instant when earlier and not marked.
Instant deadline_of(const Timing& timing);

// The earliest of `candidate` and every entry's deadline; `timing` maps an entry of the table to
// its Timing.
template <std::ranges::input_range Table, typename Project = std::identity>
Instant next_wakeup(const Table& table, Instant candidate, Project timing = {}) {
  for (const auto& entry : table) candidate = std::min(candidate, deadline_of(std::invoke(timing, entry)));
  return candidate;
}

}  // namespace relay_lib::pending
