// Seeded, bounded mutation runs over the relay decoders: any input is refused or read, never
// read out of bounds or through a misaligned load (see support/mutation.h).

#include <gtest/gtest.h>

#include "relay_lib/schema/block.h"
#include "relay_lib/pow/pow.h"
#include "relay_lib/schema/channel_handshake.h"
#include "relay_lib/schema/envelope.h"
#include "relay_lib/schema/file_transfer.h"
#include "relay_lib/schema/fixtures.h"
#include "relay_lib/schema/management_fixtures.h"
#include "relay_lib/schema/onion_layer.h"
#include "relay_lib/crypto/asymmetric/session_authentication/establishment.h"
#include "relay_lib/schema/session_envelope.h"
#include "relay_lib/schema/stream_batch.h"
#include "relay_lib/schema/update_lifecycle.h"
#include "relay_lib/schema/wire_envelope.h"
#include "support/mutation.h"

namespace schema_decoder_mutation_test {
namespace wire = relay_lib::schema::wire_envelope;
using namespace fixtures;

using Frame = std::span<const std::uint8_t>;

template <typename F>
void mutate(const Bytes& seed_input, std::uint32_t seed, F&& decode) {
  support::mutate(seed_input, seed, std::forward<F>(decode));
}

TEST(DecoderMutation, EveryReaderSurvivesMutatedInput) {
  auto owner = identity();
  auto r = record(owner.text);
  std::atomic<bool> abandon{false};
  ASSERT_TRUE(relay_lib::pow::mine_block(r, abandon));
  auto block_bytes = serialized(r);
  std::vector<relay_lib::schema::session_envelope::SessionProofEntry> proofs(3);
  for (std::size_t i = 0; i < proofs.size(); ++i) proofs[i].session_id.fill(static_cast<std::uint8_t>(i));
  auto session = relay_lib::schema::session_envelope::encode(
                     relay_lib::schema::session_envelope::prepare(owner.key->identity(), block_bytes, proofs).value())
                     .value();
  auto routed = r;
  auto signed_envelope = relay_lib::schema::envelope::build_signed({.signer = owner.key.get(), .record = &routed, .ttl = 60}).value();

  mutate(block_bytes, 1, [](Frame b) {
    if (auto v = relay_lib::schema::block::verify(b)) {
      (void)relay_lib::schema::block::from_bytes(b);
      (void)relay_lib::schema::block::decode_express(*v);
      (void)relay_lib::schema::block::circuit_digest_of(*v);
    }
  });
  mutate(session, 2, [](Frame b) {
    if (auto env = wire::decode(b); env && *env) {
      (void)wire::endpoint_proof(**env);
      (void)wire::check_recipient_stage(**env, wire::HopStage{0});
    }
    (void)wire::check_signing(b);
  });
  mutate(signed_envelope, 3, [](Frame b) {
    if (auto v = wire::decode_block(b)) (void)v->to_owned();
  });
  auto batch = relay_lib::schema::stream_batch::encode(std::vector<std::span<const std::uint8_t>>{signed_envelope, session}).value();
  mutate(batch, 4, [](Frame b) {
    auto d = relay_lib::schema::stream_batch::decode(b);
    if (d && std::holds_alternative<relay_lib::schema::stream_batch::Batch>(*d)) {
      auto& batch = std::get<relay_lib::schema::stream_batch::Batch>(*d);
      for (std::size_t i = 0; i < batch.size(); ++i) (void)batch.message(i).size();
    }
  });
  namespace ch = relay_lib::schema::channel_handshake;
  ch::ChannelHandshake hello{.identity = owner.text};
  mutate(ch::encode(hello).value(), 5, [](Frame b) { (void)ch::decode(b); });
  // A relay's reply: its announcement and bandwidth assignment are read too.
  relay_lib::schema::bandwidth_assignment::Assignment assignment{
      .difficulty = express(8), .total_bytes_per_second = 10, .upload_bytes_per_second = 4, .download_bytes_per_second = 6,
      .generation = 3, .valid_for_milliseconds = 30'000, .work_quantum_bytes = 65'536, .note = 5, .custom_mbps = 100,
      .cooperative_pacing = true};
  ch::ChannelHandshake reply{.identity = owner.text,
                             .expected_peer = owner.text,
                             .initial_bandwidth_assignment = assignment,
                             .relay_announcement = {.state = relay_lib::schema::bandwidth_assignment::Announcement::State::WithPort,
                                                    .port = 4433,
                                                    .publicly_discoverable = true},
                             .phase = ch::Phase::Reply,
                             .role = ch::Role::Relay,
                             .peer_challenge = ch::Bytes32{}};
  mutate(ch::encode(reply).value(), 9, [](Frame b) { (void)ch::decode(b); });
  auto recipient = identity();
  relay_lib::crypto::asymmetric::session_authentication::Bytes32 challenge{}, context{};
  auto establishment = relay_lib::crypto::asymmetric::session_authentication::establish(*owner.key, recipient.key->identity(), 1, context, challenge)
                           .value();
  relay_lib::crypto::asymmetric::session_authentication::Offer offer{.deadline = common::Instant::now().saturating_add(common::Duration::from_secs(3600)),
                                                         .role = 1};
  std::ranges::copy(owner.key->identity().bytes(), offer.owner.begin());
  std::ranges::copy(recipient.key->identity().bytes(), offer.recipient.begin());
  mutate(establishment.bytes, 6, [&](Frame b) {
    (void)relay_lib::crypto::asymmetric::session_authentication::accept(offer, *recipient.key, b, common::Instant::now);
  });
  auto layer = relay_lib::schema::onion_layer::encode_layer({.encrypted_layer = block_bytes, .hop_index = 2});
  mutate(layer, 7, [](Frame b) { (void)relay_lib::schema::onion_layer::decode_layer(b); });
  auto instruction = relay_lib::schema::onion_layer::encode_hop_instruction(owner.text, layer, std::nullopt);
  mutate(instruction, 8, [](Frame b) { (void)relay_lib::schema::onion_layer::decode_hop_instruction(b); });
}

// The frames whose payload is a union: file transfer, signed management (also a manifest nested
// in a BeginUpdate) and update lifecycle.
TEST(DecoderMutation, UnionFrameReadersSurviveMutatedInput) {
  namespace ft = relay_lib::schema::file_transfer;
  namespace mf = management_fixtures;
  auto transfer = [](ft::Payload p) {
    flatbuffers::FlatBufferBuilder fbb;
    return ft::encode(fbb, {.transfer_id = {7}, .payload = std::move(p)}).value();
  };
  auto read_transfer = [](Frame b) {
    (void)ft::read(b);
    (void)ft::offer_transfer_id(b);
  };
  mutate(transfer(ft::Offer{.name = "photo.jpg", .media_type = "image/jpeg", .size = 100'000, .chunk_count = 3}), 20,
         read_transfer);
  mutate(transfer(ft::Ack{.next_index = 9, .received_after = {1, 0, 1}, .window = 2}), 21, read_transfer);
  mutate(transfer(ft::Verdict{.reason = 3}), 22, read_transfer);

  mf::Key host = mf::key(), transport = mf::key(), signer = mf::key();
  auto sign = [](const mf::rs::ManagementRecord& r, const mf::Key& k) {
    return mf::rs::SignedManagementMessage::sign(r, *k).value();
  };
  auto manifest = sign(mf::manifest_record(mf::id(host), mf::id(transport), mf::manifest(mf::id(signer))), signer);
  auto begin = sign(mf::command(mf::id(host), mf::id(transport), mf::rs::BeginUpdate{manifest.frame}), transport);
  auto read_management = [](Frame b) { (void)relay_lib::schema::vpn_management::decode_signed(b); };
  mutate(begin.frame, 23, read_management);
  mutate(manifest.frame, 24, read_management);
  mutate(sign(mf::command(mf::id(host), mf::id(transport), mf::rs::UpdateAck{.state = mf::rs::TransferState{2}}), transport)
             .frame,
         25, read_management);
  mutate(begin.body, 26, [](Frame b) { (void)mf::rs::ManagementMessage::decode(b); });

  auto read_lifecycle = [](Frame b) { (void)mf::rs::UpdateLifecycleMessage::decode(b); };
  mf::rs::RootStatus status{.generation = 9, .state = 3, .transfer_id = mf::b32(7), .health_nonce = mf::b32(8)};
  mutate(mf::rs::UpdateLifecycleMessage::encode(status).value(), 27, read_lifecycle);
  mutate(mf::rs::UpdateLifecycleMessage::encode(mf::rs::ChallengeRequest{}).value(), 28, read_lifecycle);
}

}  // namespace schema_decoder_mutation_test
