// CircuitSummary: one circuit of the shared circuit manager as the network manager reports it
// (hops, blocks emitted, measured round trip), ordered so that a list of them compares stably.
//
//   for (const auto& c : manager->circuit_summaries()) log(c.hops, c.emitted_blocks);
#pragma once

#include <compare>
#include <cstdint>
#include <optional>

namespace vantor_client_lib::network {

struct CircuitSummary {
  std::uint64_t hops = 0;
  std::uint64_t emitted_blocks = 0;
  std::optional<std::uint64_t> round_trip_micros;
  friend auto operator<=>(const CircuitSummary&, const CircuitSummary&) = default;
};

}  // namespace vantor_client_lib::network
