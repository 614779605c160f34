// Counts of what the relay client observes of its relays, by kind: kinds 2, 3 and 4 are plain
// signed counters, kind 5 keeps a count per 16-bit key (a key counted down to nothing is gone).
//
//   telemetry::RelayObservationCounts counts;
//   telemetry::count_relay_observation(counts, 5, relay_key, true);    // one more under relay_key
//   telemetry::count_relay_observation(counts, 5, relay_key, false);   // and gone again
#pragma once

#include <array>
#include <cstdint>
#include <map>

namespace relay_lib::telemetry {

struct RelayObservationCounts {
  std::array<std::int64_t, 3> counters{};     // kinds 2, 3 and 4
  std::map<std::uint16_t, std::uint64_t> keys;  // kind 5
};

// One observation of `kind` counted up (`increment`) or down; any other kind changes nothing.
void count_relay_observation(RelayObservationCounts& counts, std::uint16_t kind, std::uint16_t key, bool increment);

}  // namespace relay_lib::telemetry
