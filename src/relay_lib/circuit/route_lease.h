// A published route lease as the pool reads it: the circuit that carries the route. Route
// selection keys its leases by the route key (the BLAKE3 digest of source, 0x00, target).
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace relay_lib::circuit {

using RouteKey = std::array<std::uint8_t, 32>;

struct RouteLease {
  std::string circuit_id;
};

}  // namespace relay_lib::circuit
