#include "relay_lib/circuit/hop_layers.h"

#include "common/blake3.h"
#include "common/result.h"
#include "relay_lib/crypto/payload_encryption.h"
#include "relay_lib/schema/onion_layer.h"

namespace relay_lib::circuit {

namespace onion_layer = schema::onion_layer;

std::array<std::uint8_t, 32> hop_signature_message(std::span<const std::uint8_t, 32> block_digest,
                                                   std::uint16_t hop_index, std::span<const std::uint8_t> sealed) {
  const auto sealed_digest = common::Blake3::hash(sealed);
  const std::array<std::uint8_t, 2> index{static_cast<std::uint8_t>(hop_index), static_cast<std::uint8_t>(hop_index >> 8)};
  common::Blake3 h;
  h.update(kCircuitHopDomain).update(block_digest).update(index).update(sealed_digest);
  return h.finalize();
}

common::Result<std::vector<std::vector<std::uint8_t>>, std::string> build_hop_layers(
    const CircuitPlan& plan, std::span<const std::uint8_t, 32> block_digest,
    const crypto::asymmetric::LocalSigningKey& signing_key, std::span<const std::vector<std::uint8_t>> extras) {
  if (plan.hops.empty()) return std::unexpected(std::string("Circuit produced no relay hop"));
  std::vector<std::uint8_t> blob;
  for (const HopPlan& hop : plan.hops) {  // the last relay first
    std::optional<std::span<const std::uint8_t>> extra;
    if (hop.hop_index < extras.size()) extra = std::span<const std::uint8_t>(extras[hop.hop_index]);
    const auto plaintext = onion_layer::encode_hop_instruction(hop.next_hop, blob, extra);
    auto sealed = crypto::asymmetric::seal_prepared(*hop.relay, plaintext);
    if (!sealed) return std::unexpected(sealed.error().text());
    const auto signature = crypto::asymmetric::sign(signing_key, hop_signature_message(block_digest, hop.hop_index, *sealed));
    blob = onion_layer::encode_layer(
        {.encrypted_layer = std::span<const std::uint8_t>(*sealed), .hop_signature = signature, .hop_index = hop.hop_index});
  }
  std::vector<std::vector<std::uint8_t>> layers;
  layers.push_back(std::move(blob));
  return layers;
}

}  // namespace relay_lib::circuit
