// The block record and the hop layers of a circuit set-up emission: the record a set-up step
// mines and signs (its digest binds the hop layers), and the layers assembled from the circuit's
// list of hops.
//
//   auto record = circuit_emission::new_block_record(0, payload, difficulty, {}, challenge, author);
//   auto digest = circuit_emission::block_digest(record);
//   auto layers = circuit_emission::assemble(path, digest, *signing_key, hop_inputs);
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "relay_lib/crypto/asymmetric.h"
#include "relay_lib/schema/block_record.h"

namespace relay_lib::transport::circuit_emission {

using Bytes = std::vector<std::uint8_t>;
using schema::block_record::BlockRecord;
using schema::block_record::Challenge;

// A record not yet mined: `value` as its index, the challenge as its previous hash, the author's
// identity text, created now (Unix nanoseconds; 0 before 1970).
BlockRecord new_block_record(std::uint64_t value, Bytes payload, const pow::difficulty::Difficulty& difficulty,
                             std::vector<Bytes> emission, Bytes challenge, std::string author,
                             std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// The circuit block digest of the record's fields (the emission list is not in it).
Challenge block_digest(const BlockRecord& record);

// The circuit path of `hops` (identity texts, source first, target last) and its signed hop
// layers; the path rule's text when the list lacks a source, a relay or a target.
std::expected<std::vector<Bytes>, std::string> assemble(std::span<const std::string> hops, const Challenge& digest,
                                                        const crypto::asymmetric::LocalSigningKey& signing_key,
                                                        std::span<const Bytes> hop_inputs);

}  // namespace relay_lib::transport::circuit_emission
