// The few values of the routing section that the circuit pool works with, already bounded, so
// that the pool needs nothing else of the network configuration.
//
//   auto settings = config::circuit_settings(network_config.routing);   // network_config.h
//   settings.verify_timeout_secs;                                        // at least 1
#pragma once

#include <cstdint>

namespace relay_lib::config {

// What the circuit manager takes from the routing section.
struct CircuitSettings {
  std::uint64_t circuit_target = 1;         // max_circuits, at least 1
  std::uint64_t circuit_max_blocks = 0;
  std::uint64_t verify_timeout_secs = 1;    // at least 1
  std::uint64_t min_required_bps = 0;       // saturating whole number
  friend bool operator==(const CircuitSettings&, const CircuitSettings&) = default;
};

}  // namespace relay_lib::config
