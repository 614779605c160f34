// The earliest expiry of the circuit attempt ledger: every recorded attempt expires one ledger
// lifetime after it was recorded (monotonic clock).
//
//   auto wake = attempt_ledger::next_expiry(ledger.entries, ledger.lifetime, &Attempt::recorded_at);
#pragma once

#include <functional>
#include <optional>
#include <ranges>

#include "common/duration.h"
#include "common/instant.h"

namespace relay_lib::circuit::attempt_ledger {

using common::Instant;

// `at` + `lifetime`, saturating at the clock's largest instant.
inline Instant expiry(Instant at, common::Duration lifetime) { return at.saturating_add(lifetime); }

// The smallest recorded instant plus `lifetime` over the entries (`recorded_at` maps an entry to
// its instant); on a tie the entry met first stays. None for no entries.
template <std::ranges::input_range Entries, typename Project = std::identity>
std::optional<Instant> next_expiry(const Entries& entries, common::Duration lifetime, Project recorded_at = {}) {
  std::optional<Instant> earliest;
  for (const auto& entry : entries) {
    Instant at = expiry(std::invoke(recorded_at, entry), lifetime);
    if (!earliest || at < *earliest) earliest = at;
  }
  return earliest;
}

}  // namespace relay_lib::circuit::attempt_ledger
