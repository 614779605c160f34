// Seeded, bounded mutation runs over the relay decoders: any input is refused or read, never
// read out of bounds (the sanitizers watch every access the readers make after verification).
#include <random>

#include <gtest/gtest.h>

#include "relay_lib/schema/block.h"
#include "relay_lib/schema/channel_handshake.h"
#include "relay_lib/schema/fixtures.h"
#include "relay_lib/schema/onion_layer.h"
#include "relay_lib/schema/session_authentication.h"
#include "relay_lib/schema/session_envelope.h"
#include "relay_lib/schema/stream_batch.h"
#include "relay_lib/schema/wire_envelope.h"

namespace {
namespace wire = relay_lib::schema::wire_envelope;
using namespace fixtures;

template <typename F>
void mutate(const Bytes& seed_input, std::uint32_t seed, F&& decode) {
  std::mt19937 rng(seed);  // reproducible test input, not key material
  for (int round = 0; round < 1500; ++round) {
    Bytes b = seed_input;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !b.empty(); ++e) {
      std::size_t at = rng() % b.size();
      switch (rng() % 3) {
        case 0: b[at] = static_cast<std::uint8_t>(rng()); break;
        case 1: b.resize(at); break;
        default: b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng())); break;
      }
    }
    decode(b);
  }
}

TEST(DecoderMutation, EveryReaderSurvivesMutatedInput) {
  auto owner = identity();
  auto r = record(owner.text);
  std::atomic<bool> abandon{false};
  ASSERT_TRUE(r.mine(abandon));
  auto block_bytes = serialized(r);
  std::vector<relay_lib::schema::session_envelope::SessionProofEntry> proofs(3);
  for (std::size_t i = 0; i < proofs.size(); ++i) proofs[i].session_id.fill(static_cast<std::uint8_t>(i));
  auto session = relay_lib::schema::session_envelope::encode(
                     relay_lib::schema::session_envelope::prepare(owner.key->identity(), block_bytes, proofs).value())
                     .value();
  auto routed = r;
  auto signed_envelope = wire::build_signed({.signer = owner.key.get(), .record = &routed, .ttl = 60}).value();

  mutate(block_bytes, 1, [](const Bytes& b) {
    if (auto v = relay_lib::schema::block::verify(b)) {
      (void)relay_lib::schema::block::from_bytes(b);
      (void)relay_lib::schema::block::decode_express(*v);
      (void)relay_lib::schema::block::circuit_digest_of(*v);
    }
  });
  mutate(session, 2, [](const Bytes& b) {
    if (auto env = wire::decode(b); env && *env) {
      (void)wire::endpoint_proof(**env);
      (void)wire::check_recipient_stage(**env, wire::HopStage{0});
    }
    (void)wire::check_signing(b);
  });
  mutate(signed_envelope, 3, [](const Bytes& b) {
    if (auto v = wire::decode_block(b)) (void)v->to_owned();
  });
  auto batch = relay_lib::schema::stream_batch::encode(std::vector<std::span<const std::uint8_t>>{signed_envelope, session}).value();
  mutate(batch, 4, [](const Bytes& b) {
    auto d = relay_lib::schema::stream_batch::decode(b);
    if (d && std::holds_alternative<relay_lib::schema::stream_batch::Batch>(*d)) {
      auto& batch = std::get<relay_lib::schema::stream_batch::Batch>(*d);
      for (std::size_t i = 0; i < batch.size(); ++i) (void)batch.message(i).size();
    }
  });
  relay_lib::schema::channel_handshake::ChannelHandshake hello{.identity = owner.text};
  mutate(relay_lib::schema::channel_handshake::encode(hello).value(), 5,
         [](const Bytes& b) { (void)relay_lib::schema::channel_handshake::decode(b); });
  auto recipient = identity();
  relay_lib::schema::session_authentication::Bytes32 challenge{}, context{};
  auto establishment = relay_lib::schema::session_authentication::establish(*owner.key, recipient.key->identity(), 1, context, challenge)
                           .value();
  relay_lib::schema::session_authentication::Offer offer{.deadline = std::chrono::system_clock::now() + std::chrono::hours(1),
                                                         .role = 1};
  std::ranges::copy(owner.key->identity().bytes(), offer.owner.begin());
  std::ranges::copy(recipient.key->identity().bytes(), offer.recipient.begin());
  mutate(establishment.bytes, 6, [&](const Bytes& b) {
    (void)relay_lib::schema::session_authentication::accept(offer, *recipient.key, b, std::chrono::system_clock::now);
  });
  auto layer = relay_lib::schema::onion_layer::encode_layer({.encrypted_layer = block_bytes, .hop_index = 2});
  mutate(layer, 7, [](const Bytes& b) { (void)relay_lib::schema::onion_layer::decode_layer(b); });
  auto instruction = relay_lib::schema::onion_layer::encode_hop_instruction(owner.text, layer, std::nullopt);
  mutate(instruction, 8, [](const Bytes& b) { (void)relay_lib::schema::onion_layer::decode_hop_instruction(b); });
}

}  // namespace
