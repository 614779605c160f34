#include "relay_lib/dht/routing.h"

#include "common/time.h"

namespace relay_lib::dht::routing {

RoutingEntry new_entry(std::string identity, std::string address, std::uint16_t port, std::uint8_t node_kind) {
  return RoutingEntry{.identity = std::move(identity),
                      .address = std::move(address),
                      .secondary_address = std::nullopt,
                      .built_at_secs = common::time::unix_time_seconds().value_or(0),
                      .aux_1 = 0,
                      .aux_2 = 0,
                      .port = port,
                      .is_relay = node_kind == kRelay,
                      .node_kind = node_kind};
}

}  // namespace relay_lib::dht::routing
