#include "relay_lib/schema/onion_layer.h"

#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>

#include "common/result.h"
#include "flatbuf/builder.h"
#include "flatbuf/table_reader.h"
#include "relay_lib/schema/in_place_builder.h"
#include "onion_layer_generated.h"
#include "onion_layer_tables.h"

namespace relay_lib::schema::onion_layer {
namespace verifier = flatbuf::verifier;
namespace table_reader = flatbuf::table_reader;
namespace builder = flatbuf::builder;
namespace {

using LayerTable = generated::tables::OnionLayer;
using InstructionTable = generated::tables::HopInstruction;

constexpr std::size_t kMinNodes = 3, kMaxNodes = 14;

[[noreturn]] void missing_required_field(const char* name) {
  std::fprintf(stderr, "missing required field %s\n", name);
  std::abort();
}

}  // namespace

Bytes encode_layer(const LayerFields& f) {
  Bytes out;
  encode_layer_into(out, f);
  return out;
}

void encode_layer_into(Bytes& out, const LayerFields& f) {
  if (!f.encrypted_layer) missing_required_field("encrypted_layer");
  namespace gen = relay_lib::schema::generated;
  // The sealed layer, the bulk, goes from its buffer straight into the result.
  in_place_builder::build_with_holes(out, [&](flatbuffers::FlatBufferBuilder& fbb, in_place_builder::Holes& holes) {
    auto encrypted = holes.bytes(*f.encrypted_layer);
    flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> signature, session;
    if (f.hop_signature) signature = builder::bytes(fbb, *f.hop_signature);
    if (f.hop_session) session = builder::bytes(fbb, *f.hop_session);
    fbb.Finish(gen::CreateOnionLayer(fbb, encrypted, signature, f.hop_index, session));
  });
}

void encode_hop_instruction_into(Bytes& out, std::string_view next_hop, std::span<const std::uint8_t> payload,
                                 std::optional<std::span<const std::uint8_t>> hop_extra) {
  namespace gen = relay_lib::schema::generated;
  // The payload, the bulk, goes from its buffer straight into the result.
  in_place_builder::build_with_holes(out, [&](flatbuffers::FlatBufferBuilder& fbb, in_place_builder::Holes& holes) {
    auto hop = builder::string(fbb, next_hop);
    flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> inner, extra;
    if (!payload.empty()) inner = holes.bytes(payload);
    if (hop_extra) extra = builder::bytes(fbb, *hop_extra);
    fbb.Finish(gen::CreateHopInstruction(fbb, hop, inner, extra));
  });
}

Bytes encode_hop_instruction(std::string_view next_hop, std::span<const std::uint8_t> payload,
                             std::optional<std::span<const std::uint8_t>> hop_extra) {
  Bytes out;
  encode_hop_instruction_into(out, next_hop, payload, hop_extra);
  return out;
}

common::Result<Layer, verifier::Failure> decode_layer(std::span<const std::uint8_t> bytes) {
  auto root = verifier::verify_root(bytes, LayerTable::kDescriptor, {});
  if (!root) return std::unexpected(std::move(root.error()));
  LayerTable t(table_reader::Table(bytes, *root));
  return Layer{.encrypted_layer = t.encrypted_layer(),
               .hop_signature = t.hop_signature(),
               .hop_index = t.hop_index(),
               .hop_session = t.hop_session()};
}

common::Result<HopInstruction, verifier::Failure> decode_hop_instruction(std::span<const std::uint8_t> bytes) {
  auto root = verifier::verify_root(bytes, InstructionTable::kDescriptor, {});
  if (!root) return std::unexpected(std::move(root.error()));
  InstructionTable t(table_reader::Table(bytes, *root));
  return HopInstruction{.next_hop = t.next_hop(), .payload = t.payload(), .hop_extra = t.hop_extra()};
}

common::Result<std::uint16_t, std::string> hop_index_of(std::size_t index) {
  if (index > 65'535) return std::unexpected(std::string("Circuit hop index exceeds protocol range"));
  return static_cast<std::uint16_t>(index);
}

common::Result<std::vector<HopRecord>, std::string> prepare_hops(std::span<const std::string> path) {
  std::size_t n = path.size();
  if (n < kMinNodes || n > kMaxNodes)
    return std::unexpected("Circuit path must contain source, relay, and target (got " + std::to_string(n) + " nodes)");
  std::vector<HopRecord> hops;
  hops.reserve(n - 2);
  for (std::size_t l = n; l >= kMinNodes; --l) {
    auto index = hop_index_of(l - 3);
    if (!index) return std::unexpected(std::move(index.error()));
    auto relay = crypto::asymmetric::parse_verifying_key(path[l - 2]);
    if (!relay) return std::unexpected("Invalid circuit relay ID: " + relay.error());
    auto next = crypto::asymmetric::parse_key_bytes(path[l - 1], true);
    if (!next) return std::unexpected("Invalid next-hop ID: " + next.error());
    hops.push_back(HopRecord{.seeded = false, .relay = *relay, .next_hop = path[l - 1], .hop_index = *index});
  }
  return hops;
}

std::array<std::uint8_t, 32> seeded_hop_scalar(std::span<const std::uint8_t> seed, std::uint16_t hop_index) {
  std::array<std::uint8_t, 32> out;
  std::uint8_t index[2] = {static_cast<std::uint8_t>(hop_index), static_cast<std::uint8_t>(hop_index >> 8)};
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, seed.data(), seed.size());
  SHA256_Update(&ctx, index, sizeof index);
  SHA256_Final(out.data(), &ctx);
  out[0] &= 0xf8;
  out[31] &= 0x3f;
  out[31] |= 0x40;
  return out;
}

}  // namespace relay_lib::schema::onion_layer
