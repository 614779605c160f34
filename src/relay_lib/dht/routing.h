// The record of one node of the relay network (a relay or an end identity) as the route graph
// keeps it; the same record is one hop of a circuit path.
//
//   auto relay = dht::routing::new_entry(relay_text, "203.0.113.7", 4433, dht::routing::kRelay);
//   auto self = dht::routing::new_entry(local_text, "0.0.0.0", 0, 0);   // no reachable address
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace relay_lib::dht::routing {

inline constexpr std::uint8_t kRelay = 1;
// The address of a node that cannot be reached directly (end identities).
inline constexpr std::string_view kNoAddress = "0.0.0.0";

struct RoutingEntry {
  std::string identity;  // the identity text; the node's name
  std::string address;   // IP address text or host name without port, or "0.0.0.0"
  std::optional<std::string> secondary_address;  // the host name, when the address is one
  std::uint64_t built_at_secs = 0;  // Unix seconds when the record was built
  std::uint64_t aux_1 = 0;
  std::uint64_t aux_2 = 0;
  std::uint16_t port = 0;  // 0: none
  bool is_relay = false;
  std::uint8_t node_kind = 0;  // 1 for a relay, 0 otherwise
  friend bool operator==(const RoutingEntry&, const RoutingEntry&) = default;
};

// A node's address as a membership notice writes it: an IPv4 or bracketed IPv6 socket address
// ("203.0.113.7:9000", "[2001:db8::1]:443"), else a host and a port split at the last ":"
// ("relay.example:7000"; the port decimal with an optional "+", the host without surrounding
// brackets), whose host is kept as `hostname` too when it is no IP literal. None when the text
// names no usable address: no colon, an empty host, no port, a port of 0 or beyond 16 bits.
struct NodeAddress {
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> hostname;
  friend bool operator==(const NodeAddress&, const NodeAddress&) = default;
};
std::optional<NodeAddress> parse_node_address(std::string_view text);

// A fresh record stamped with the current Unix time (0 before 1970), no secondary address, both
// auxiliary values 0 and `is_relay` = (node_kind is 1).
RoutingEntry new_entry(std::string identity, std::string address, std::uint16_t port, std::uint8_t node_kind);

}  // namespace relay_lib::dht::routing
