// The hop layers of a circuit set-up emission, assembled from the circuit's list of hops: the
// layers of the record a set-up step mines and signs (schema::block_record::new_circuit_record),
// bound to its circuit block digest.
//
//   auto record = block_record::new_circuit_record(0, payload, difficulty, {}, challenge, author);
//   auto layers = circuit_emission::assemble(path, block_record::circuit_block_digest(record), *signing_key, hop_inputs);
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "relay_lib/schema/block_record.h"

namespace relay_lib::transport::circuit_emission {

using Bytes = std::vector<std::uint8_t>;
using schema::block_record::Challenge;

// The circuit path of `hops` (identity texts, source first, target last) and its signed hop
// layers; the path rule's text when the list lacks a source, a relay or a target.
common::Result<std::vector<Bytes>, std::string> assemble(std::span<const std::string> hops, const Challenge& digest,
                                                        const crypto::asymmetric::LocalSigningKey& signing_key,
                                                        std::span<const Bytes> hop_inputs);

}  // namespace relay_lib::transport::circuit_emission
