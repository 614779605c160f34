// The circuit set-up emission's hop layers, peeled as each relay of the path
// would peel its own: sealed to that relay, signed by the owner over the block digest, the hop
// index and the sealed bytes, with the circuit code's per-hop input inside.
#include "relay_lib/transport/circuit_emission.h"

#include <gtest/gtest.h>

#include "relay_lib/circuit/hop_layers.h"
#include "relay_lib/crypto/payload_encryption.h"
#include "relay_lib/schema/onion_layer.h"

namespace transport_circuit_emission_test {

namespace asymmetric = relay_lib::crypto::asymmetric;
namespace circuit_emission = relay_lib::transport::circuit_emission;
namespace onion_layer = relay_lib::schema::onion_layer;
using Bytes = std::vector<std::uint8_t>;

struct Node {
  std::shared_ptr<const asymmetric::LocalSigningKey> key = asymmetric::generate_signing_key().first;
  std::string text() const { return key->identity().text(); }
};

Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }

// One relay's view of its layer: the owner's signature checked, the instruction opened.
struct Peeled {
  std::uint16_t hop_index;
  std::string next_hop;
  Bytes inner;
  std::optional<Bytes> extra;
};
Peeled peel(const Bytes& blob, const Node& relay, const asymmetric::IdentityKey& owner,
            const circuit_emission::Challenge& digest) {
  auto layer = onion_layer::decode_layer(blob);
  EXPECT_TRUE(layer);
  EXPECT_TRUE(layer->hop_signature && layer->hop_signature->size() == 64);
  const auto message = relay_lib::circuit::hop_signature_message(digest, layer->hop_index, layer->encrypted_layer);
  EXPECT_TRUE(asymmetric::signature_is_valid(owner, message, layer->hop_signature->first<64>()));
  auto opened = asymmetric::decrypt_from_sender(*relay.key, layer->encrypted_layer);
  EXPECT_TRUE(opened) << opened.error();
  auto instruction = onion_layer::decode_hop_instruction(*opened);
  EXPECT_TRUE(instruction);
  Peeled p{layer->hop_index, std::string(instruction->next_hop), {}, {}};
  if (instruction->payload) p.inner.assign(instruction->payload->begin(), instruction->payload->end());
  if (instruction->hop_extra) p.extra = Bytes(instruction->hop_extra->begin(), instruction->hop_extra->end());
  return p;
}

TEST(CircuitEmission, EachRelayPeelsItsSignedLayerWithItsInput) {
  Node owner, a, b, target;
  const std::vector<std::string> path{owner.text(), a.text(), b.text(), target.text()};
  const circuit_emission::Challenge digest{1, 2, 3};
  const std::vector<Bytes> inputs{bytes("for a")};  // b's position lies beyond the list: none
  auto layers = circuit_emission::assemble(path, digest, *owner.key, inputs);
  ASSERT_TRUE(layers) << layers.error();
  ASSERT_EQ(layers->size(), 1u);

  auto first = peel(layers->front(), a, owner.key->identity(), digest);
  EXPECT_EQ(first.hop_index, 0);
  EXPECT_EQ(first.next_hop, b.text());
  EXPECT_EQ(first.extra, bytes("for a"));
  auto second = peel(first.inner, b, owner.key->identity(), digest);
  EXPECT_EQ(second.hop_index, 1);
  EXPECT_EQ(second.next_hop, target.text());
  EXPECT_TRUE(second.inner.empty());
  EXPECT_FALSE(second.extra);

  // A layer is bound to its block and signer, and only its relay can open it.
  auto layer = onion_layer::decode_layer(layers->front()).value();
  circuit_emission::Challenge other = digest;
  other[0] ^= 1;
  EXPECT_FALSE(asymmetric::signature_is_valid(
      owner.key->identity(), relay_lib::circuit::hop_signature_message(other, 0, layer.encrypted_layer),
      layer.hop_signature->first<64>()));
  EXPECT_FALSE(asymmetric::signature_is_valid(
      a.key->identity(), relay_lib::circuit::hop_signature_message(digest, 0, layer.encrypted_layer),
      layer.hop_signature->first<64>()));
  EXPECT_FALSE(asymmetric::decrypt_from_sender(*b.key, layer.encrypted_layer));
}

TEST(CircuitEmission, PathsWithoutSourceRelayAndTargetAreRefused) {
  Node owner, a;
  const circuit_emission::Challenge digest{};
  for (std::vector<std::string> path : {std::vector<std::string>{}, {owner.text()}, {owner.text(), a.text()}}) {
    auto layers = circuit_emission::assemble(path, digest, *owner.key, {});
    ASSERT_FALSE(layers);
    EXPECT_EQ(layers.error(),
              "Circuit path must contain source, relay, and target (got " + std::to_string(path.size()) + " nodes)");
  }
  EXPECT_EQ(relay_lib::circuit::build_hop_layers({}, digest, *owner.key).error(), "Circuit produced no relay hop");
}

}  // namespace transport_circuit_emission_test
