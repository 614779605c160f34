// The record of one node of the relay network (a relay or an end identity) as the route graph
// keeps it; the same record is one hop of a circuit path.
//
//   auto relay = dht::routing::new_entry(relay_text, "203.0.113.7", 4433, dht::routing::kRelay);
//   auto self = dht::routing::new_entry(local_text, "0.0.0.0", 0, 0);   // no reachable address
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace relay_lib::dht::routing {

inline constexpr std::uint8_t kRelay = 1;
// The address of a node that cannot be reached directly (end identities).
inline constexpr std::string_view kNoAddress = "0.0.0.0";

struct RoutingEntry {
  std::string identity;  // the identity text; the node's name
  std::string address;   // IP address text without port, or "0.0.0.0"
  std::optional<std::string> secondary_address;
  std::uint64_t built_at_secs = 0;  // Unix seconds when the record was built
  std::uint64_t aux_1 = 0;
  std::uint64_t aux_2 = 0;
  std::uint16_t port = 0;  // 0: none
  bool is_relay = false;
  std::uint8_t node_kind = 0;  // 1 for a relay, 0 otherwise
  friend bool operator==(const RoutingEntry&, const RoutingEntry&) = default;
};

// A fresh record stamped with the current Unix time (0 before 1970), no secondary address, both
// auxiliary values 0 and `is_relay` = (node_kind is 1).
RoutingEntry new_entry(std::string identity, std::string address, std::uint16_t port, std::uint8_t node_kind);

}  // namespace relay_lib::dht::routing
