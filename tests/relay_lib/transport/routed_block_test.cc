// A routed block prepared by the circuit manager over three relays, mined, signed and sent to the
// test relay, which serves all three relay identities and peels the block's onion as they would:
// each hop signature checked with ED25519_verify, each layer opened with its relay's key and
// passed on to the next.

#include <gtest/gtest.h>

#include "quic/runtime/send_stream.h"
#include "relay_lib/circuit/identity_difficulty.h"
#include "relay_lib/circuit/manager.h"
#include "relay_lib/circuit/route/preparation.h"
#include "relay_lib/circuit/storage.h"
#include "relay_lib/config/network_config.h"
#include "relay_lib/pow/controller.h"
#include "relay_lib/pow/pow.h"
#include "relay_lib/schema/block.h"
#include "relay_lib/schema/envelope.h"
#include "relay_lib/schema/onion_layer.h"
#include "relay_lib/schema/wire_envelope.h"
#include "relay_lib/transport/quic_client/quic_client.h"
#include "relay_lib/transport/support.h"
#include "support/test_relay.h"

namespace transport_routed_block_test {

using namespace relay_transport_test;
namespace asymmetric = relay_lib::crypto::asymmetric;
namespace circuit = relay_lib::circuit;
namespace onion_layer = relay_lib::schema::onion_layer;
using quic::runtime::Connection;
using quic::runtime::SendStream;
using support::TestRelay;

// Each instance draws a fresh key, so its text differs from run to run and expectations have to be
// built from text(), never from constants.
struct Identity {
  support::RelayKey key = asymmetric::generate_signing_key().first;
  std::string text() const { return key->identity().text(); }
};

// The keys are members declared before the manager, so they exist when the constructor body puts
// their texts in the graph. The members are destroyed before the RuntimeTest base shuts its
// runtime down, so the client goes while the runtime still runs.
class RoutedBlock : public RuntimeTest {
 protected:
  RoutedBlock() {
    auto config = relay_lib::config::NetworkConfig::from_toml(relay_lib::config::EMBEDDED_CIRCUIT_CONFIGURATION);
    EXPECT_TRUE(config) << config.error();
    manager_ = std::make_unique<circuit::CircuitManager>(circuit::manager_settings(*config));
    // Held to the end of the constructor, so the node entries and the link go in under one hold of
    // the graph's lock.
    std::unique_lock lock(manager_->topology_graph->lock);
    auto& graph = manager_->topology_graph->graph;
    for (const auto* r : {&r1_, &r2_, &r3_})
      graph.upsert_node_address(relay_lib::dht::routing::new_entry(r->text(), "127.0.0.2", 443, 1));
    // The one link in the graph runs from the last relay to the target, which is where the
    // innermost layer has to point.
    graph.add_link(target_.text(), r3_.text(), 1'000'000, 1);
  }

  Connection connect(const quic::core::SocketAddress& at) {
    // Built on a runtime worker and kept in the fixture. A second call would replace the client
    // that an earlier connection came from, so a test connects once.
    client_.emplace(on_runtime([] { return relay_lib::transport::quic_client::build_client_config(compiled_in_quic()); }).value());
    auto endpoint = on_runtime([&] { return client_->endpoint_for(at); });
    auto connection = await(endpoint->connect(at, "relay")->established());
    EXPECT_TRUE(connection) << connection.error().text();
    return std::move(*connection);
  }
  void send(const Connection& c, const std::vector<std::uint8_t>& bytes) {
    auto done = await([](const Connection& c, const std::vector<std::uint8_t>& b) -> boost::asio::awaitable<bool> {
      auto opened = co_await c.open_uni();
      if (!opened) co_return false;
      SendStream s = std::move(*opened);
      // The stream has to be finished as well as written: the relay checks what finished streams
      // carried, so without the end no verdict would come.
      co_return (co_await s.write_all(b)).has_value() && s.finish().has_value();
    }(c, bytes));
    EXPECT_TRUE(done);
  }

  Identity owner_, r1_, r2_, r3_, target_;
  std::unique_ptr<circuit::CircuitManager> manager_;
  std::optional<relay_lib::transport::quic_client::QuicClient> client_;
};

TEST_F(RoutedBlock, EachRelayPeelsItsSignedLayerOnToTheTarget) {
  // Only the first relay gets a policy; the route is prepared with none entered for the other two.
  manager_->relay_difficulty_policies->insert(r1_.text(),
                                              {.work_quantum = 1'024, .difficulty = relay_lib::pow::controller::default_difficulty()});
  // The owner is entry 0 and the relays are entries 1 to 3, so the first hop is r1 and not the
  // front of the path. The target is not part of the path.
  circuit::Path path{relay_lib::dht::routing::new_entry(owner_.text(), "0.0.0.0", 0, 0)};
  for (const auto* r : {&r1_, &r2_, &r3_}) path.push_back(relay_lib::dht::routing::new_entry(r->text(), "127.0.0.2", 443, 1));
  auto id = circuit::CircuitStorage::insert_circuit(*manager_, path, circuit::InsertMode::Add);
  ASSERT_TRUE(id);
  // No set-up runs in this test, so the owner is entered as verified by hand before the route is
  // prepared.
  manager_->add_verified_identity(*id, owner_.text());

  auto prepared = prepare_route(*manager_, target_.text(), {'h', 'i'}, relay_lib::pow::controller::default_difficulty(),
                                          owner_.key, std::nullopt);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->circuit_id, *id);
  EXPECT_EQ(prepared->first_hop, r1_.text());
  // One route entry holds all three layers nested in each other, not one entry per relay.
  ASSERT_EQ(prepared->block.route.size(), 1u);
  EXPECT_EQ(prepared->block.pub_key, owner_.text());
  EXPECT_EQ(prepared->block.prev_hash, std::vector<std::uint8_t>(32, 0));
  EXPECT_EQ(manager_->circuits->get(*id)->difficulty, prepared->block.difficulty);  // stored on the circuit

  // Mining works on a copy. The layers were signed before it, and stay valid because the digest
  // they are bound to takes no mining result.
  auto block = prepared->block;
  // Stays false, so nothing here stops the mining early.
  std::atomic<bool> abandon{false};
  ASSERT_TRUE(relay_lib::pow::mine_block(block, abandon));
  auto envelope = relay_lib::schema::envelope::build_signed({.signer = owner_.key.get(), .record = &block});
  ASSERT_TRUE(envelope) << envelope.error();

  TestRelay relay({.bind = "127.0.0.2", .relay_keys = {r1_.key, r2_.key, r3_.key}});
  Connection connection = connect(relay.address());
  send(connection, *envelope);
  // Waits for the verdict too, as the connection and its stream can show up before the check has
  // run; the indexing below relies on it.
  ASSERT_TRUE(TestRelay::wait([&] {
    auto c = relay.connections();
    return c.size() == 1 && c[0].streams.size() == 1 && !c[0].streams[0].verdicts.empty();
  }));
  const auto verdict = relay.connections()[0].streams[0].verdicts.at(0);
  ASSERT_FALSE(verdict.error) << *verdict.error;
  ASSERT_TRUE(verdict.onion);
  const auto& peel = *verdict.onion;
  EXPECT_FALSE(peel.error) << *peel.error;
  ASSERT_EQ(peel.hops.size(), 3u);
  const std::string relays[] = {r1_.text(), r2_.text(), r3_.text()};
  const std::string next[] = {r2_.text(), r3_.text(), target_.text()};
  // Hop indices count relays from 0, so r1 is hop 0 though it is entry 1 of the path. Traced: hop
  // 0 names r2, hop 1 names r3 and hop 2 names the target.
  for (std::uint16_t i = 0; i < 3; ++i) {
    EXPECT_EQ(peel.hops[i].relay, relays[i]);
    EXPECT_EQ(peel.hops[i].hop_index, i);
    EXPECT_EQ(peel.hops[i].next_hop, next[i]);
  }
  EXPECT_FALSE(peel.hops[0].inner.empty());
  EXPECT_TRUE(peel.hops[2].inner.empty());  // the block's payload travels in the block, not the layers

  // The signatures bind each layer's sealed bytes and the block: a flipped byte of the sealed
  // layer, another block's digest, or another author fail at the first relay.
  const support::RelayKey keys[] = {r1_.key, r2_.key, r3_.key};
  const auto& blob = prepared->block.route[0];
  auto digest = relay_lib::schema::block_record::circuit_block_digest(block.index, block.difficulty, block.prev_hash,
                                                                    block.timestamp, block.data, block.pub_key);
  // The unchanged inputs peel without error here, so each failure below comes from the one input
  // it changes.
  EXPECT_FALSE(support::peel_onion(keys, blob, digest, owner_.text()).error);
  auto layer = onion_layer::decode_layer(blob).value();
  std::vector<std::uint8_t> sealed(layer.encrypted_layer.begin(), layer.encrypted_layer.end());
  sealed[sealed.size() / 2] ^= 0x01;
  // The signature and index are carried over unchanged, so only the sealed bytes differ from what
  // was signed.
  auto flipped = onion_layer::encode_layer(
      {.encrypted_layer = sealed, .hop_signature = layer.hop_signature, .hop_index = layer.hop_index});
  auto broken = support::peel_onion(keys, flipped, digest, owner_.text());
  // The signature is checked before the layer is opened, so the damage shows as a signature
  // failure and no hop is recorded.
  EXPECT_EQ(broken.error, "hop signature does not verify");
  EXPECT_TRUE(broken.hops.empty());
  auto other_digest = digest;
  other_digest[0] ^= 0x01;
  EXPECT_EQ(support::peel_onion(keys, blob, other_digest, owner_.text()).error, "hop signature does not verify");
  EXPECT_EQ(support::peel_onion(keys, blob, digest, target_.text()).error, "hop signature does not verify");
  // A relay that is not on the path cannot open the first layer.
  const support::RelayKey wrong[] = {r2_.key, r1_.key, r3_.key};
  // Swapping the first two keys makes r2 try the layer sealed to r1. Blob, digest and author are
  // still right, so the signature passes and the failure comes from the opening.
  auto misdelivered = support::peel_onion(wrong, blob, digest, owner_.text());
  ASSERT_TRUE(misdelivered.error);
  EXPECT_TRUE(misdelivered.error->starts_with("hop layer does not open")) << *misdelivered.error;
}

}  // namespace transport_routed_block_test
