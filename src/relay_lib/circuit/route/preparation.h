// A routed block ready for proof of work: the block record for a target with the difficulty the
// circuit's first relay requires and, as its one route entry, the onion of signed hop layers that
// leads from the first relay to the target (CircuitManager::prepare_route). The outer route of a
// lease (each relay's sealing context and next node) is built once and reused by every block
// over the lease.
//
//   auto prepared = manager.prepare_route(target, std::move(payload), difficulty, signing_key, std::nullopt);
//   if (!prepared) fail(prepared.error());             // one plain text
//   send(prepared->first_hop, std::move(prepared->block));
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "relay_lib/circuit/hop_plan.h"
#include "relay_lib/dht/routing.h"
#include "relay_lib/schema/block_record.h"

namespace relay_lib::circuit::route {

struct PreparedRoute {
  schema::block_record::BlockRecord block;  // its route list holds exactly one non-empty blob
  std::string circuit_id;
  std::string first_hop;  // the identity text of hop 1
};

// The outer route's nodes are the path's identities, hop for hop, then `target`.
bool matches_path(const CircuitPlan& outer, std::span<const dht::routing::RoutingEntry> path, std::string_view target);

}  // namespace relay_lib::circuit::route
