// Routed blocks of a relay client over a real circuit manager: a one-relay circuit from the owner
// to a relay the target is attached to.
#include "vantor_client_lib/client/routed_block.h"

#include <gtest/gtest.h>

#include "relay_lib/circuit/identity_difficulty.h"
#include "relay_lib/circuit/manager.h"
#include "relay_lib/circuit/storage.h"
#include "relay_lib/config/network_config.h"
#include "relay_lib/crypto/payload_encryption.h"
#include "relay_lib/pow/controller.h"
#include "relay_lib/schema/application_payload.h"

namespace client_routed_block_test {

namespace asymmetric = relay_lib::crypto::asymmetric;
namespace circuit = relay_lib::circuit;
namespace client = vantor_client_lib::client;
using relay_lib::dht::routing::new_entry;
using Key32 = std::array<std::uint8_t, 32>;

struct Identity {
  std::shared_ptr<const asymmetric::LocalSigningKey> key = asymmetric::generate_signing_key().first;
  std::string text() const { return key->identity().text(); }
};

struct Bench {
  Identity owner, relay, peer;
  std::shared_ptr<circuit::CircuitManager> manager = [] {
    auto config = relay_lib::config::NetworkConfig::from_toml(relay_lib::config::EMBEDDED_CIRCUIT_CONFIGURATION);
    return std::make_shared<circuit::CircuitManager>(circuit::manager_settings(*config));
  }();
  Key32 secret{};
  Key32 sender{};
  client::RoutedBlockKeys keys{.circuits = manager,
                               .recipient_public_keys = std::make_shared<common::ShardedMap<std::string, Key32>>(),
                               .recipient_shared_keys = std::make_shared<common::ShardedMap<std::string, Key32>>(),
                               .session_secret = secret,
                               .session_public = sender,
                               .floor = relay_lib::pow::controller::default_difficulty()};
  std::string id;

  Bench() {
    // The sender key pair: a fresh X25519 secret and its public key (the public key of a signing
    // key's Montgomery form is that key's montgomery()).
    auto [k, identity] = asymmetric::generate_signing_key();
    secret = asymmetric::x25519_secret_from_signing_key(*k);
    sender = identity.montgomery();
    {
      std::unique_lock lock(manager->topology_graph->lock);
      manager->topology_graph->graph.upsert_node_address(new_entry(relay.text(), "203.0.113.9", 443, 1));
      manager->topology_graph->graph.add_link(peer.text(), relay.text(), 1'000'000, 1);
    }
    manager->relay_difficulty_policies->insert(relay.text(), {.work_quantum = 64, .difficulty = keys.floor});
    id = add();
  }
  std::string add() {
    circuit::Path path{new_entry(owner.text(), "0.0.0.0", 0, 0), new_entry(relay.text(), "203.0.113.9", 443, 1)};
    auto added = circuit::CircuitStorage::insert_circuit(*manager, std::move(path), circuit::InsertMode::Add);
    EXPECT_TRUE(added);
    manager->add_verified_identity(*added, owner.text());
    return added.value_or("");
  }
  std::vector<std::uint8_t> open(const client::PreparedRoutedBlock& block) {
    auto plain = asymmetric::decrypt_from_sender(*peer.key, block.block.data);
    EXPECT_TRUE(plain) << plain.error();
    return plain.value_or(std::vector<std::uint8_t>{});
  }
};

TEST(RoutedBlock, PreparationAlongAFixedCircuitAndItsTexts) {
  Bench b;
  const std::vector<std::uint8_t> payload{1, 2, 3};
  auto block = client::prepare_routed_block(*b.manager, b.peer.text(), payload, b.keys.floor, b.owner.key, b.id);
  ASSERT_TRUE(block) << block.error();
  EXPECT_EQ(block->circuit_id, b.id);
  EXPECT_EQ(block->first_hop, b.relay.text());
  EXPECT_EQ(block->block.data, payload);
  ASSERT_EQ(block->block.route.size(), 1u);
  EXPECT_FALSE(block->block.route[0].empty());
  Identity stranger;
  EXPECT_EQ(client::prepare_routed_block(*b.manager, stranger.text(), payload, b.keys.floor, b.owner.key, std::nullopt).error(),
            "No authenticated relay attachment is known for target " + stranger.text().substr(0, 8));
}

TEST(RoutedBlock, ARefreshKeepsThePayloadAndTheCircuitWithANewSignature) {
  Bench b;
  auto block = client::prepare_routed_block(*b.manager, b.peer.text(), std::vector<std::uint8_t>{9, 9}, b.keys.floor,
                                            b.owner.key, b.id);
  ASSERT_TRUE(block);
  const auto first_route = block->block.route;
  auto renewed = client::refresh_routed_block(b.keys, *block, b.peer.text(), b.id, b.owner.key);
  ASSERT_TRUE(renewed) << renewed.error();
  EXPECT_TRUE(block->block.data.empty());  // taken out of the old block
  EXPECT_EQ(renewed->block.data, (std::vector<std::uint8_t>{9, 9}));
  EXPECT_EQ(renewed->circuit_id, b.id);
  EXPECT_NE(renewed->block.route, first_route);  // the hop layers are signed over the new block

  // The circuit replaced: the block is not moved to the replacement; the route preparation
  // refuses the one it was given.
  auto replacement = b.add();
  b.manager->circuits->remove(b.id);
  auto moved = client::refresh_routed_block(b.keys, *renewed, b.peer.text(), b.id, b.owner.key);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "Circuit " + b.id + " is no longer active");
  (void)replacement;
}

TEST(RoutedBlock, EncryptionToATargetAgreesOneKeyAndCachesIt) {
  Bench b;
  const std::vector<std::uint8_t> message{'h', 'i'};
  auto first = client::encrypt_routed_block(b.keys, b.peer.text(), message, "token", b.owner.key, b.id);
  ASSERT_TRUE(first) << first.error();
  const auto plain = b.open(*first);
  auto table = relay_lib::schema::application_payload::verify_ack_table(plain);
  ASSERT_TRUE(table);
  EXPECT_TRUE(std::ranges::equal(*table->msg, message));
  EXPECT_EQ(table->ack, "token");
  EXPECT_FALSE(table->rack);
  // The sender key named in the sealed payload is the client's session public key.
  EXPECT_TRUE(std::equal(b.sender.begin(), b.sender.end(), first->block.data.begin()));
  EXPECT_EQ(b.keys.recipient_public_keys->get(b.peer.text()), b.peer.key->identity().montgomery());
  auto agreed = b.keys.recipient_shared_keys->get(b.peer.text());
  ASSERT_TRUE(agreed);

  // The second time the cached key serves: a public key planted in the other cache is not read.
  b.keys.recipient_public_keys->insert(b.peer.text(), Key32{});
  auto second = client::encrypt_routed_block(b.keys, b.peer.text(), message, std::nullopt, b.owner.key, b.id);
  ASSERT_TRUE(second) << second.error();
  const auto plain_again = b.open(*second);
  EXPECT_TRUE(relay_lib::schema::application_payload::verify_ack_table(plain_again));
  EXPECT_EQ(b.keys.recipient_shared_keys->get(b.peer.text()), agreed);
  EXPECT_EQ(b.keys.recipient_shared_keys->size(), 1u);
}

TEST(RoutedBlock, ATargetThatIsNoIdentityKeyIsRefusedAndNothingIsCached) {
  Bench b;
  for (std::string target : {std::string("short"), std::string(43, '!'), asymmetric::encode_key_text(std::vector<std::uint8_t>(31, 7))}) {
    auto refused = client::encrypt_routed_block(b.keys, target, std::vector<std::uint8_t>{1}, std::nullopt, b.owner.key, b.id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Failed to parse target public key for encryption") << target;
  }
  EXPECT_EQ(b.keys.recipient_public_keys->size(), 0u);
  EXPECT_EQ(b.keys.recipient_shared_keys->size(), 0u);
}

}  // namespace client_routed_block_test
