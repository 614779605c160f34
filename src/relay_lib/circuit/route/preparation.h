// A routed block ready for proof of work: the block record for a target with the difficulty the
// circuit's first relay requires and, as its one route entry, the onion of signed hop layers that
// leads from the first relay to the target (prepare_route). The outer route of a
// lease (each relay's sealing context and next node) is built once and reused by every block
// over the lease.
//
//   auto prepared = prepare_route(manager, target, std::move(payload), difficulty, signing_key, std::nullopt);
//   if (!prepared) fail(prepared.error());             // one plain text
//   send(prepared->first_hop, std::move(prepared->block));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "relay_lib/circuit/hop_plan.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "relay_lib/dht/routing.h"
#include "relay_lib/pow/difficulty.h"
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

namespace relay_lib::circuit {

class CircuitManager;

// The block record for `target` with its onion of signed hop layers over the lease's circuit
// (route selection's, or `circuit` when the caller keeps one that ends at a relay of the target).
// Fails with one plain text.
common::Result<route::PreparedRoute, std::string> prepare_route(
    CircuitManager& manager, std::string_view target, std::vector<std::uint8_t> payload,
    const pow::difficulty::Difficulty& difficulty,
    const std::shared_ptr<const crypto::asymmetric::LocalSigningKey>& signing_key, std::optional<std::string_view> circuit);
// The circuit's last hop is one of `target_relays`.
common::Result<void, std::string> check_terminal(const CircuitManager& manager, std::string_view id,
                                                 std::span<const std::string> target_relays);

}  // namespace relay_lib::circuit
