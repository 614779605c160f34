/*
 * Applies an observation either to a signed counter, which may fall below zero, or to a per-key
 * count, which is erased instead of being stored as zero.
 */
#include "relay_lib/telemetry/relay_observations.h"

namespace relay_lib::telemetry {

void count_relay_observation(RelayObservationCounts& counts, std::uint16_t kind, std::uint16_t key, bool increment) {
  if (kind >= 2 && kind <= 4) {
    counts.counters[kind - 2] += increment ? 1 : -1;
    return;
  }
  if (kind != 5) return;
  if (increment) {
    ++counts.keys[key];
    return;
  }
  auto found = counts.keys.find(key);
  if (found == counts.keys.end()) return;
  if (found->second <= 1) {
    counts.keys.erase(found);
  } else {
    --found->second;
  }
}

}  // namespace relay_lib::telemetry
