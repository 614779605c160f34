#include <limits>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/blake3.h"
#include "common/random.h"
#include "common/result.h"
#include "relay_lib/crypto/payload_encryption.h"
#include "relay_lib/schema/fixtures.h"
#include "relay_lib/schema/onion_layer.h"
#include "relay_lib/circuit/session_envelope.h"
#include "relay_lib/schema/session_envelope.h"
#include "relay_lib/schema/session_onion.h"

namespace schema_session_routing_test {
namespace se = relay_lib::schema::session_envelope;
namespace routed_envelope = relay_lib::circuit::session_envelope;
namespace onion = relay_lib::schema::onion_layer;
namespace circuit = relay_lib::circuit;
namespace asym = relay_lib::crypto::asymmetric;
using namespace fixtures;
using relay_lib::crypto::asymmetric::session_authentication::LiveSession;
using relay_lib::schema::session_onion::size_bound;

common::Result<std::uint64_t, std::string> bound(std::size_t hops, std::uint64_t a, std::size_t text = 43) {
  std::vector<std::size_t> lens(hops + 2, text);
  return size_bound({.entry_lengths = lens, .target_length = text, .active_hops = hops}, a, 43);
}

TEST(SessionOnionSizeBound, SumsAndLimits) {
  // One hop, 43-character texts, a = 100: raw 135, bound 208, block 383, layered 592.
  EXPECT_EQ(bound(1, 100).value(), 592u + 43 + 208 + 135 + 104 + 80);
  EXPECT_TRUE(bound(12, 1000));
  EXPECT_EQ(bound(13, 1000).error(), "Session envelope has an invalid proof count: 14");
  EXPECT_EQ(bound(0, 1000).error(), "session route has no active hops");
  EXPECT_EQ(bound(0, std::numeric_limits<std::uint64_t>::max()).error(), "session route has no active hops");
  EXPECT_EQ(bound(1, std::numeric_limits<std::uint64_t>::max() - 59).error(), "session ciphertext size bound overflow");
  // raw + a + b + 105 = 1,048,576 exactly for one hop: raw = 135, b = 43.
  std::uint64_t fits = 1'048'576 - 135 - 43 - 105;
  EXPECT_EQ(bound(1, fits + 1).error(), "session block raw payload exceeds the block size limit");
  // That block passes; the packet (block + b + raw + 128 = 1,048,882) is within the receive limit.
  EXPECT_TRUE(bound(1, fits));
  // The target's length stands in for a missing route entry.
  std::vector<std::size_t> short_route = {43, 43};
  auto with_target = size_bound({.entry_lengths = short_route, .target_length = 10, .active_hops = 1}, 100, 43);
  EXPECT_EQ(with_target.value(), bound(1, 100).value() - 3 * 33);
  // Huge identity lengths overflow the layer sums.
  std::vector<std::size_t> huge = {43, 43, std::numeric_limits<std::size_t>::max() - 40};
  EXPECT_EQ(size_bound({.entry_lengths = huge, .target_length = 43, .active_hops = 1}, 1, 43).error(),
            "session onion raw size overflow");
  huge[2] = std::numeric_limits<std::size_t>::max() - 100;
  EXPECT_EQ(size_bound({.entry_lengths = huge, .target_length = 43, .active_hops = 1}, 1, 43).error(),
            "session onion hop size bound overflow");
  std::vector<std::size_t> two = {43, 43, 43, std::numeric_limits<std::size_t>::max() - 233};
  EXPECT_EQ(size_bound({.entry_lengths = two, .target_length = 43, .active_hops = 2}, 1, 43).error(),
            "session onion layer size bound overflow");
}

// A circuit: the local owner, relays, a target, one hop session per relay sealing towards it.
struct Circuit {
  Identity owner = identity();
  std::vector<Identity> relays;
  Identity target = identity();
  std::vector<std::string> entries;
  std::shared_ptr<circuit::CircuitSession> set =
      std::make_shared<circuit::CircuitSession>(std::vector<relay_lib::dht::routing::RoutingEntry>{},
                                                std::vector<std::shared_ptr<LiveSession>>{}, 0);
  common::Instant deadline = common::Instant::now().saturating_add(common::Duration::from_secs(3600));

  std::shared_ptr<LiveSession> hop(const asym::IdentityKey& owner_key, const asym::IdentityKey& relay) const {
    auto sealer = asym::prepare_sender(relay, common::random::bytes<32>(), asym::NonceMode::Random);
    return std::make_shared<LiveSession>(std::move(sealer.value()), deadline, common::random::bytes<32>(), owner_key, relay,
                                         common::random::bytes<32>(), common::random::bytes<32>(),
                                         relay_lib::crypto::asymmetric::session_authentication::SessionBinding{.role = 1});
  }
  explicit Circuit(std::size_t hops) {
    entries.push_back(owner.text);
    for (std::size_t i = 0; i < hops; ++i) {
      relays.push_back(identity());
      entries.push_back(relays.back().text);
      set->hops.push_back(hop(owner.key->identity(), relays.back().key->identity()));
    }
    entries.push_back(target.text);
  }
  routed_envelope::Route route() const { return {.entries = entries, .target = target.text, .sessions = set}; }
  common::Result<routed_envelope::RoutedBlock, std::string> build(const Bytes& payload, routed_envelope::Clock clock = common::Instant::now) const {
    return routed_envelope::build_routed(route(), payload, owner.key->identity(), express(4), clock);
  }
};

TEST(RoutedLayers, EachRelayOpensItsLayerAndFindsTheNextHop) {
  Circuit c(3);
  Bytes payload = filled(300, 5);
  auto routed = c.build(payload);
  ASSERT_TRUE(routed) << routed.error();
  ASSERT_EQ(routed->proofs.size(), 3u);
  const auto& r = routed->record;
  EXPECT_EQ(r.pub_key, c.owner.text);
  EXPECT_EQ(r.data, payload);
  EXPECT_EQ(r.prev_hash, Bytes(32, 0));
  ASSERT_EQ(r.route.size(), 1u);

  // Peel the onion hop by hop, as each relay would.
  Bytes layer_bytes = r.route[0];
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& proof = routed->proofs[i];
    EXPECT_EQ(proof.hop_index, i);
    EXPECT_EQ(proof.sequence, 0u);
    EXPECT_EQ(proof.session, c.set->hops[i]);
    EXPECT_EQ(proof.layer_hash, common::Blake3::hash(layer_bytes));
    auto layer = onion::decode_layer(layer_bytes).value();
    EXPECT_EQ(layer.hop_index, i);
    EXPECT_EQ(Bytes(layer.hop_session->begin(), layer.hop_session->end()), Bytes(c.set->hops[i]->session_id().begin(), c.set->hops[i]->session_id().end()));
    auto opened = asym::decrypt_from_sender(*c.relays[i].key, layer.encrypted_layer);
    ASSERT_TRUE(opened) << opened.error();
    auto next = onion::decode_hop_instruction(*opened).value();
    EXPECT_EQ(next.next_hop, i + 1 < 3 ? c.relays[i + 1].text : c.target.text);
    if (i + 1 < 3) {
      layer_bytes.assign(next.payload->begin(), next.payload->end());
    } else {
      EXPECT_FALSE(next.payload);  // the innermost instruction carries nothing further
    }
  }

  // Mined, serialized, tagged; within the bound the size rule promised.
  std::atomic<bool> abandon{false};
  std::size_t seen = 0;
  auto tags = [&](std::span<const routed_envelope::HopProof> proofs, const std::array<std::uint8_t, 32>& digest) {
    seen = proofs.size();
    std::vector<se::SessionProofEntry> out;
    for (const auto& p : proofs) out.push_back({.session_id = p.session->session_id(), .tag = digest, .sequence = p.sequence});
    return common::Result<std::vector<se::SessionProofEntry>, std::string>(out);
  };
  auto transfer = routed_envelope::build_for_transfer(std::move(*routed), abandon, tags);
  ASSERT_TRUE(transfer) << transfer.error();
  EXPECT_EQ(seen, 3u);
  EXPECT_EQ(transfer->digest, common::Blake3::hash(transfer->block));
  // The block's one reading, made as it was checked against its record, serves the envelope's
  // block rules as a second verification would.
  ASSERT_TRUE(transfer->reading);
  auto prepared = se::prepare(c.owner.key->identity(), transfer->block, transfer->tags, *transfer->reading);
  ASSERT_TRUE(prepared) << prepared.error().text();
  auto verified_again = se::prepare(c.owner.key->identity(), transfer->block, transfer->tags).value();
  EXPECT_EQ(prepared->circuit_hop->data(), verified_again.circuit_hop->data());
  EXPECT_EQ(prepared->block_timestamp, verified_again.block_timestamp);
  auto envelope = se::encode(*prepared).value();
  std::vector<std::size_t> lens;
  for (const auto& e : c.entries) lens.push_back(e.size());
  auto limit = size_bound({.entry_lengths = lens, .target_length = c.target.text.size(), .active_hops = 3}, payload.size(), 43);
  EXPECT_LE(envelope.size(), limit.value());
}

// A thread builds block after block: each record and its layers are its own whatever the thread
// built before (another owner, more hops, a larger payload, a transfer that failed, a block
// dropped unsent), and a finished block holds none of its hop sessions any more.
TEST(RoutedLayers, BlocksBuiltOneAfterAnotherKeepNothingOfTheLastOne) {
  const std::vector<Circuit> circuits = [] {
    std::vector<Circuit> list;
    for (std::size_t hops : {3, 1, 2}) list.emplace_back(hops);
    return list;
  }();
  const auto no_tags = [](std::span<const routed_envelope::HopProof>, const std::array<std::uint8_t, 32>&) {
    return common::Result<std::vector<se::SessionProofEntry>, std::string>(std::vector<se::SessionProofEntry>{});
  };
  std::atomic<bool> abandon{false};
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    const Circuit& c = circuits[static_cast<std::size_t>(round) % circuits.size()];
    const Bytes payload = filled(round % 2 ? 40 : 2000, static_cast<std::uint8_t>(round));
    auto routed = c.build(payload);
    ASSERT_TRUE(routed) << routed.error();
    const auto& r = routed->record;
    EXPECT_EQ(r.pub_key, c.owner.text);
    EXPECT_EQ(r.data, payload);
    EXPECT_EQ(r.prev_hash, Bytes(32, 0));
    ASSERT_EQ(r.route.size(), 1u);
    ASSERT_EQ(routed->proofs.size(), c.relays.size());
    Bytes layer_bytes = r.route[0];
    for (std::size_t i = 0; i < c.relays.size(); ++i) {
      EXPECT_EQ(routed->proofs[i].session, c.set->hops[i]);
      EXPECT_EQ(routed->proofs[i].layer_hash, common::Blake3::hash(layer_bytes));
      auto layer = onion::decode_layer(layer_bytes).value();
      auto opened = asym::decrypt_from_sender(*c.relays[i].key, layer.encrypted_layer);
      ASSERT_TRUE(opened) << opened.error();
      auto next = onion::decode_hop_instruction(*opened).value();
      EXPECT_EQ(next.next_hop, i + 1 < c.relays.size() ? c.relays[i + 1].text : c.target.text);
      EXPECT_EQ(next.payload.has_value(), i + 1 < c.relays.size());
      if (next.payload) layer_bytes.assign(next.payload->begin(), next.payload->end());
    }
    if (round % 4 == 3) continue;  // dropped unsent
    if (round % 4 == 2) c.set->active = false;
    auto transfer = routed_envelope::build_for_transfer(std::move(*routed), abandon, no_tags);
    EXPECT_EQ(transfer.has_value(), round % 4 != 2);
    c.set->active = true;
    for (const auto& hop : c.set->hops) EXPECT_EQ(hop.use_count(), 1) << "a hop session still held";
  }
}

TEST(RoutedLayers, RefusalsBeforeAndDuringLayering) {
  {
    Circuit c(2);
    auto at_deadline = [&] { return c.deadline; };
    EXPECT_EQ(c.build(Bytes{1}, at_deadline).error(), "Session has expired");
  }
  {
    Circuit c(3);
    c.set->hops[2] = c.hop(identity().key->identity(), c.relays[2].key->identity());
    EXPECT_EQ(c.build(Bytes{1}).error(), "Route session owner does not match block author");
    for (const auto& s : c.set->hops) EXPECT_EQ(s->uses().load(), 0u);  // nothing sealed
  }
  {
    Circuit c(2);
    c.set->active = false;
    EXPECT_EQ(c.build(Bytes{1}).error(), "Circuit sessions are retired");
  }
  {
    Circuit c(0);
    EXPECT_EQ(c.build(Bytes{1}).error(), "Route has no active session hops");
  }
  {
    Circuit c(2);
    auto routed = c.build(Bytes{1}).value();
    c.set->active = false;  // retired while the block was being mined
    std::atomic<bool> abandon{false};
    auto never = [](std::span<const routed_envelope::HopProof>, const std::array<std::uint8_t, 32>&) {
      ADD_FAILURE() << "tags of retired sessions";
      return common::Result<std::vector<se::SessionProofEntry>, std::string>();
    };
    EXPECT_EQ(routed_envelope::build_for_transfer(std::move(routed), abandon, never).error(), "Circuit sessions were invalidated during mining");
  }
}

// A hop session as the owner holds it and as its relay holds it: one id, one MAC key, one binding.
struct HopTwins {
  std::shared_ptr<LiveSession> owner_side, relay_side;
};
HopTwins twins(const Circuit& c, std::size_t i, std::uint8_t role = 1) {
  const auto id = common::random::bytes<32>(), transcript = common::random::bytes<32>(), mac = common::random::bytes<32>();
  const relay_lib::crypto::asymmetric::session_authentication::SessionBinding binding{.role = role, .context = {}};
  const auto owner = c.owner.key->identity(), relay = c.relays[i].key->identity();
  auto sealer = [&] { return asym::prepare_sender(relay, common::random::bytes<32>(), asym::NonceMode::Random).value(); };
  return {std::make_shared<LiveSession>(sealer(), c.deadline, id, owner, relay, transcript, mac, binding),
          LiveSession::responder(sealer(), c.deadline, id, owner, relay, transcript, mac, binding)};
}

TEST(RoutedLayers, EachRelayVerifiesItsHopTagForThisBlockAndLayerOnly) {
  namespace sa = relay_lib::crypto::asymmetric::session_authentication;
  Circuit c(3);
  std::vector<HopTwins> hops;
  for (std::size_t i = 0; i < 3; ++i) {
    hops.push_back(twins(c, i));
    c.set->hops[i] = hops.back().owner_side;
  }
  c.set->hops[1]->uses() = 41;  // each tag carries its own session's sequence
  auto routed = c.build(filled(200, 3)).value();
  std::vector<routed_envelope::HopProof> proofs = routed.proofs;
  std::atomic<bool> abandon{false};
  auto transfer = routed_envelope::build_for_transfer(std::move(routed), abandon, routed_envelope::session_hop_tags);
  ASSERT_TRUE(transfer) << transfer.error();
  ASSERT_EQ(transfer->tags.size(), 3u);
  // The envelope takes the tags as they are.
  ASSERT_TRUE(se::prepare(c.owner.key->identity(), transfer->block, transfer->tags));

  const auto fields = [&](std::size_t i, std::array<std::uint8_t, 32> digest, std::uint16_t index) {
    return sa::PacketAuthenticationFields{.value32 = std::nullopt, .value16 = std::nullopt, .second16 = index,
                                          .binding = digest, .value_bytes = proofs[i].layer_hash};
  };
  auto other_digest = transfer->digest;
  other_digest[7] ^= 0x10;
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& tag = transfer->tags[i];
    EXPECT_EQ(tag.session_id, hops[i].relay_side->session_id());
    EXPECT_EQ(tag.sequence, i == 1 ? 41u : 0u);
    const sa::SessionProof proof{.session_id = tag.session_id, .tag = tag.tag, .sequence = tag.sequence};
    const auto index = static_cast<std::uint16_t>(i);
    auto here = fields(i, transfer->digest, index);
    auto verified = sa::verify_packet(*hops[i].relay_side, proof, &here);
    EXPECT_TRUE(verified) << verified.error().text();
    // Another block, another layer's position, or another hop's session: refused.
    auto elsewhere = fields(i, other_digest, index);
    EXPECT_EQ(sa::verify_packet(*hops[i].relay_side, proof, &elsewhere).error().text(), "Session authentication failed");
    auto moved = fields(i, transfer->digest, static_cast<std::uint16_t>(index + 1));
    EXPECT_EQ(sa::verify_packet(*hops[i].relay_side, proof, &moved).error().text(), "Session authentication failed");
    const auto& neighbour = *hops[(i + 1) % 3].relay_side;
    EXPECT_FALSE(sa::verify_packet(neighbour, proof, &here));
  }

  // A hop session that is a peer session (role 0) cannot tag a relay layer.
  Circuit peer(1);
  peer.set->hops[0] = twins(peer, 0, 0).owner_side;
  auto peer_routed = peer.build(Bytes{1}).value();
  EXPECT_EQ(routed_envelope::build_for_transfer(std::move(peer_routed), abandon, routed_envelope::session_hop_tags).error(),
            "Session identity, challenge, version or context does not match");
}

TEST(RoutedLayers, SequencesRunToTheLimitAndThenStop) {
  Circuit c(2);
  c.set->hops[0]->uses() = 4'194'303;
  auto last = c.build(Bytes{1});
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(last->proofs[0].sequence, 4'194'303u);
  EXPECT_EQ(last->proofs[1].sequence, 0u);
  EXPECT_EQ(c.build(Bytes{1}).error(), "Session sequence is exhausted");
  EXPECT_EQ(c.build(Bytes{1}).error(), "Session sequence is exhausted");
  EXPECT_EQ(c.set->hops[0]->uses().load(), 4'194'304u);
  // The inner hop's counter advanced on each try: values taken before a failure are not given back.
  EXPECT_EQ(c.set->hops[1]->uses().load(), 3u);
}

TEST(RoutedLayers, EightThreadsNeverShareASequence) {
  Circuit c(2);
  std::vector<std::vector<std::uint64_t>> taken(8);
  std::vector<std::thread> threads;
  for (auto& mine : taken)
    threads.emplace_back([&c, &mine] {
      for (int i = 0; i < 50; ++i) {
        auto routed = c.build(Bytes{2});
        if (routed) mine.push_back(routed->proofs[0].sequence);
      }
    });
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> all;
  std::size_t count = 0;
  for (const auto& mine : taken) {
    count += mine.size();
    all.insert(mine.begin(), mine.end());
  }
  EXPECT_EQ(count, 400u);
  EXPECT_EQ(all.size(), 400u);
  EXPECT_EQ(*all.rbegin(), 399u);
}

}  // namespace schema_session_routing_test
