// The signed hop layers of a circuit emission: starting from the last relay, each relay's layer
// seals {next node, the layers inside it, this hop's extra bytes} to that relay and is signed
// by the circuit's owner over the block digest, the hop index and the sealed bytes, so that a
// relay can tell that its layer belongs to that block and was not cut from another emission.
//
//   auto plan = circuit::plan_hops(local_text, {relay_a, relay_b, target}, false);
//   auto layers = circuit::build_hop_layers(*plan, block_digest, *signing_key, extras);
//   // *layers holds one blob: the first relay's layer, with every inner one inside it
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "relay_lib/circuit/hop_plan.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"

namespace relay_lib::circuit {

// The ASCII label of every hop signature, 25 bytes, the same at every node.
inline constexpr std::string_view kCircuitHopDomain = "vantorlink-circuit-hop-v1";
static_assert(kCircuitHopDomain.size() == 25);

// What the owner signs for one hop: BLAKE3 of the label, the block digest, the hop index (2 bytes
// little-endian) and the BLAKE3 digest of the hop's sealed bytes.
std::array<std::uint8_t, 32> hop_signature_message(std::span<const std::uint8_t, 32> block_digest,
                                                   std::uint16_t hop_index, std::span<const std::uint8_t> sealed);

// The layers, innermost first, wrapped into one blob (a list of one). `extras` is indexed by hop
// index; a hop beyond it has none. "Circuit produced no relay hop" without a hop; a sealing
// failure gives the encryption error's text.
common::Result<std::vector<std::vector<std::uint8_t>>, std::string> build_hop_layers(
    const CircuitPlan& plan, std::span<const std::uint8_t, 32> block_digest,
    const crypto::asymmetric::LocalSigningKey& signing_key, std::span<const std::vector<std::uint8_t>> extras = {});

}  // namespace relay_lib::circuit
