// Onion layers of multi-hop circuits: the `OnionLayer` a relay receives, the `HopInstruction`
// its encrypted layer opens to, and the preparation of a circuit path into per-hop records.
//
//   auto hops = onion_layer::prepare_hops(path);              // last relay first
//   auto instruction = onion_layer::encode_hop_instruction(hop.next_hop, inner, std::nullopt);
//   auto layer = onion_layer::encode_layer({.encrypted_layer = sealed, .hop_index = hop.hop_index});
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "flatbuf/verifier.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"

namespace relay_lib::schema::onion_layer {

using Bytes = std::vector<std::uint8_t>;

// The fields of an `OnionLayer`; `encrypted_layer` is required and a writer given none stops the
// process with "missing required field encrypted_layer": no caller input leads there.
struct LayerFields {
  std::optional<std::span<const std::uint8_t>> encrypted_layer{};
  std::optional<std::span<const std::uint8_t>> hop_signature{};
  std::uint16_t hop_index = 0;  // 0 is not written
  std::optional<std::span<const std::uint8_t>> hop_session{};
};
Bytes encode_layer(const LayerFields& fields);
// The same bytes written over `out`, whose room is kept.
void encode_layer_into(Bytes& out, const LayerFields& fields);

// The `HopInstruction` bytes: `payload` only when non-empty, `hop_extra` whenever given.
Bytes encode_hop_instruction(std::string_view next_hop, std::span<const std::uint8_t> payload,
                             std::optional<std::span<const std::uint8_t>> hop_extra);
// The same bytes written over `out`, whose room is kept.
void encode_hop_instruction_into(Bytes& out, std::string_view next_hop, std::span<const std::uint8_t> payload,
                                 std::optional<std::span<const std::uint8_t>> hop_extra);

// Read views over verified bytes; the verifier's failure when a required field is missing.
struct Layer {
  std::span<const std::uint8_t> encrypted_layer;
  std::optional<std::span<const std::uint8_t>> hop_signature;
  std::uint16_t hop_index = 0;
  std::optional<std::span<const std::uint8_t>> hop_session;
};
common::Result<Layer, flatbuf::verifier::Failure> decode_layer(std::span<const std::uint8_t> bytes);

struct HopInstruction {
  std::string_view next_hop;
  std::optional<std::span<const std::uint8_t>> payload;
  std::optional<std::span<const std::uint8_t>> hop_extra;
};
common::Result<HopInstruction, flatbuf::verifier::Failure> decode_hop_instruction(std::span<const std::uint8_t> bytes);

// One relay of a circuit path, unseeded: each layer for it is sealed with fresh randomness.
struct HopRecord {
  bool seeded = false;
  crypto::asymmetric::IdentityKey relay;
  std::string next_hop;
  std::uint16_t hop_index = 0;
};
// The hop records of a path (source, 1 to 12 relays, target), ordered from the last relay to the
// first, or the path rule's text.
common::Result<std::vector<HopRecord>, std::string> prepare_hops(std::span<const std::string> path);
// The hop index rule on its own: "Circuit hop index exceeds protocol range" above 65,535.
common::Result<std::uint16_t, std::string> hop_index_of(std::size_t index);
// The X25519 scalar of a seeded hop: SHA-256 of the seed and the hop index (2 bytes little-endian),
// clamped.
std::array<std::uint8_t, 32> seeded_hop_scalar(std::span<const std::uint8_t> seed, std::uint16_t hop_index);

}  // namespace relay_lib::schema::onion_layer
