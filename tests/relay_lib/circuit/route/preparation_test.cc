// Route preparation: the order of its checks and their texts, the requested circuit, the lease's
// outer route built once (a failure kept too), and the layers of a one-relay path.
#include "relay_lib/circuit/route/preparation.h"

#include <gtest/gtest.h>

#include "common/result.h"
#include "relay_lib/circuit/hop_layers.h"
#include "relay_lib/circuit/identity_difficulty.h"
#include "relay_lib/circuit/manager.h"
#include "relay_lib/circuit/pool_fixture.h"
#include "relay_lib/circuit/route/lease.h"
#include "relay_lib/crypto/payload_encryption.h"
#include "relay_lib/pow/controller.h"
#include "relay_lib/schema/onion_layer.h"
#include "relay_lib/short_id.h"

namespace route_preparation_test {

namespace asymmetric = relay_lib::crypto::asymmetric;
namespace circuit = relay_lib::circuit;
namespace route = relay_lib::circuit::route;
using relay_lib::dht::routing::new_entry;

struct Identity {
  std::shared_ptr<const asymmetric::LocalSigningKey> key = asymmetric::generate_signing_key().first;
  std::string text() const { return key->identity().text(); }
};

// 32 bytes that are no curve point, as identity text: they decode, but do not parse as a key.
std::string off_curve_text() {
  for (int i = 0;; ++i) {
    std::vector<std::uint8_t> bytes(32, static_cast<std::uint8_t>(i));
    if (!asymmetric::verifying_key_from_bytes(bytes)) return asymmetric::encode_key_text(bytes);
  }
}

struct Preparation : pool_fixture::Pool {
  Identity owner, r1, r2, peer;
  relay_lib::pow::difficulty::Difficulty requested = relay_lib::pow::controller::default_difficulty();

  Preparation() {
    relay(r1.text());
    relay(r2.text());
    manager->relay_difficulty_policies->insert(r1.text(), {.work_quantum = 64, .difficulty = requested});
  }
  void relay(const std::string& name, const std::string& address = "203.0.113.9", std::uint16_t port = 443,
             std::uint8_t kind = 1) {
    std::unique_lock lock(manager->topology_graph->lock);
    manager->topology_graph->graph.upsert_node_address(new_entry(name, address, port, kind));
  }
  void attach(const std::string& target, const std::string& relay) {
    std::unique_lock lock(manager->topology_graph->lock);
    manager->topology_graph->graph.add_link(target, relay, 1'000'000, 1);
  }
  circuit::Path hops(std::vector<std::string> relays, std::string first = "") {
    circuit::Path path{new_entry(first.empty() ? owner.text() : first, "0.0.0.0", 0, 0)};
    for (auto& r : relays) path.push_back(new_entry(r, "203.0.113.9", 443, 1));
    return path;
  }
  std::string add(circuit::Path path, bool verified = true) {
    auto id = circuit::CircuitStorage::insert_circuit(*manager, std::move(path), circuit::InsertMode::Add);
    EXPECT_TRUE(id);
    if (id && verified) manager->add_verified_identity(*id, owner.text());
    return id.value_or("");
  }
  common::Result<route::PreparedRoute, std::string> prepare(const std::string& target,
                                                           std::optional<std::string_view> circuit = std::nullopt) {
    return prepare_route(*manager, target, {1, 2, 3}, requested, owner.key, circuit);
  }
  circuit::RouteKey key(const std::string& target) const { return route::route_key(owner.text(), target); }
};

TEST(RoutePreparation, TheTargetMustBeAnIdentityUnlessTheLeaseKnowsItsText) {
  Preparation p;
  const auto invalid = [](std::string_view text) {
    return "Invalid circuit target identity: " + asymmetric::parse_verifying_key(text).error();
  };
  EXPECT_EQ(p.prepare("short").error(), invalid("short"));  // checked before anything else is looked at
  auto bad = p.requested;
  bad.n_bits = 0;
  EXPECT_EQ(prepare_route(*p.manager, "short", {}, bad, p.owner.key, std::nullopt).error(), bad.validate().error());

  // An identity-length text that is no curve point fails too, attached or not...
  const std::string off_curve = off_curve_text();
  ASSERT_EQ(off_curve.size(), 43u);
  EXPECT_EQ(p.prepare(off_curve).error(), invalid(off_curve));
  p.attach(off_curve, p.r1.text());
  EXPECT_EQ(p.prepare(off_curve).error(), invalid(off_curve));
  // ...unless the route's lease already holds an outer route that ends at exactly this text
  // and found it canonical: then it is not parsed again.
  auto id = p.add(p.hops({p.r1.text()}));
  circuit::RouteLease lease{.circuit_id = id, .topology_generation = p.manager->topology_generation->load(),
                            .quality_generation = p.manager->quality_generation.load()};
  const std::vector<std::string> others{p.r1.text(), off_curve};
  ASSERT_TRUE(lease.preparation->set(circuit::plan_hops(p.owner.text(), others, true)));
  p.manager->route_leases->insert(p.key(off_curve), lease);
  auto prepared = p.prepare(off_curve);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->circuit_id, id);
}

TEST(RoutePreparation, NoUsableRelayAttachedToTheTarget) {
  Preparation p;
  const std::string peer = p.peer.text();
  const std::string expected = "No authenticated relay attachment is known for target " + peer.substr(0, 8);
  EXPECT_EQ(p.prepare(peer).error(), expected);  // no link at all
  for (auto [address, port, kind] : {std::tuple{"203.0.113.9", 0, 1}, {"0.0.0.0", 443, 1}, {"203.0.113.9", 443, 0}}) {
    Preparation q;
    q.relay("only", address, static_cast<std::uint16_t>(port), static_cast<std::uint8_t>(kind));
    q.attach(q.peer.text(), "only");
    EXPECT_EQ(q.prepare(q.peer.text()).error(),
              "No authenticated relay attachment is known for target " + q.peer.text().substr(0, 8))
        << address << " " << port << " " << kind;
  }
  // The prefix never cuts a character: three-byte characters give 6 bytes, short texts stay whole.
  EXPECT_EQ(relay_lib::short_id("\u20ac\u20ac\u20ac\u20ac"), "\u20ac\u20ac");
  EXPECT_EQ(relay_lib::short_id("abcdefghij"), "abcdefgh");
  EXPECT_EQ(relay_lib::short_id("abc"), "abc");
}

TEST(RoutePreparation, ARequestedCircuitIsUsedWithoutSelectionWhenItEndsAtATargetRelay) {
  Preparation p;
  p.attach(p.peer.text(), p.r1.text());
  p.attach(p.peer.text(), p.r2.text());
  auto preferred = p.add(p.hops({p.r1.text()}));
  ASSERT_EQ(p.prepare(p.peer.text())->circuit_id, preferred);  // route selection's choice, now cached
  auto requested = p.add(p.hops({p.r1.text(), p.r2.text()}));
  auto prepared = p.prepare(p.peer.text(), requested);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->circuit_id, requested);
  EXPECT_EQ(prepared->first_hop, p.r1.text());
  EXPECT_EQ(p.manager->route_leases->get(p.key(p.peer.text()))->circuit_id, preferred);  // the cache is unchanged

  // The requested circuit's own checks.
  EXPECT_EQ(p.prepare(p.peer.text(), "gone").error(), "Circuit gone is no longer active");
  auto empty = p.place({});
  EXPECT_EQ(p.prepare(p.peer.text(), empty).error(), "Circuit " + empty + " has no terminal relay");
  Identity r3;
  p.relay(r3.text());
  auto elsewhere = p.add(p.hops({p.r1.text(), r3.text()}));
  EXPECT_EQ(p.prepare(p.peer.text(), elsewhere).error(),
            "Circuit " + elsewhere + " does not terminate at a relay attached to the target");
  // It ends at a target relay but is draining, belongs to another owner, has no relay first
  // hop, or its first relay has no policy.
  p.drain(requested);
  EXPECT_EQ(p.prepare(p.peer.text(), requested).error(), "Circuit " + requested + " disappeared during route build");
  Identity stranger;
  auto foreign = p.add(p.hops({p.r1.text(), p.r2.text()}, stranger.text()));
  EXPECT_EQ(p.prepare(p.peer.text(), foreign).error(), "Circuit owner does not match the signing identity");
  auto not_relay = p.place({new_entry(p.owner.text(), "0.0.0.0", 0, 0), new_entry("plain", "203.0.113.5", 443, 0),
                            new_entry(p.r2.text(), "203.0.113.9", 443, 1)});
  EXPECT_EQ(p.prepare(p.peer.text(), not_relay).error(), "Circuit " + not_relay + " has no relay first hop");
  auto direct = p.place({new_entry(p.owner.text(), "0.0.0.0", 0, 0)});
  p.attach(p.peer.text(), p.owner.text());  // the owner itself as the path's last hop
  p.relay(p.owner.text());
  EXPECT_EQ(p.prepare(p.peer.text(), direct).error(), "Circuit " + direct + " has no relay first hop");
  auto unpoliced = p.add(p.hops({p.r2.text()}));
  EXPECT_EQ(p.prepare(p.peer.text(), unpoliced).error(),
            "Circuit " + unpoliced + " first hop has no authenticated difficulty policy");
}

TEST(RoutePreparation, SelectionFailuresNameTheTarget) {
  Preparation p;
  p.attach(p.peer.text(), p.r1.text());
  auto waiting = p.add(p.hops({p.r1.text()}), /*verified=*/false);
  EXPECT_EQ(p.prepare(p.peer.text()).error(),
            "No authenticated circuit is available for target " + p.peer.text().substr(0, 8) +
                ": no verified circuit reaches the target's relays (1 awaiting verification, 0 quarantined or suspect)");
  (void)waiting;
}

TEST(RoutePreparation, TheOuterRouteIsBuiltOncePerLeaseAndAFailureStays) {
  Preparation p;
  p.attach(p.peer.text(), p.r1.text());
  auto id = p.add(p.hops({p.r1.text()}));
  auto first = p.prepare(p.peer.text());
  auto second = p.prepare(p.peer.text());
  ASSERT_TRUE(first && second);
  auto lease = p.manager->route_leases->get(p.key(p.peer.text())).value();
  const auto* outer = lease.preparation->get();
  ASSERT_TRUE(outer && *outer);
  EXPECT_TRUE((*outer)->request);  // the target text was canonical
  EXPECT_EQ((*outer)->nodes, (std::vector<std::string>{p.owner.text(), p.r1.text(), p.peer.text()}));
  EXPECT_NE(first->block.route, second->block.route);  // each block seals afresh
  EXPECT_EQ(first->block.difficulty, p.manager->circuits->get(id)->difficulty);

  // One relay: one layer, hop index 0, whose next node is the target and whose inner payload is empty.
  auto layer = relay_lib::schema::onion_layer::decode_layer(first->block.route[0]).value();
  EXPECT_EQ(layer.hop_index, 0);
  ASSERT_TRUE(layer.hop_signature);
  EXPECT_EQ(layer.hop_signature->size(), 64u);
  auto opened = asymmetric::decrypt_from_sender(*p.r1.key, layer.encrypted_layer).value();
  auto instruction = relay_lib::schema::onion_layer::decode_hop_instruction(opened).value();
  EXPECT_EQ(instruction.next_hop, p.peer.text());
  EXPECT_FALSE(instruction.payload);
  const auto digest = relay_lib::schema::block_record::circuit_block_digest(
      0, first->block.difficulty, first->block.prev_hash, first->block.timestamp, first->block.data, first->block.pub_key);
  EXPECT_TRUE(asymmetric::signature_is_valid(p.owner.key->identity(),
                                             circuit::hop_signature_message(digest, 0, layer.encrypted_layer),
                                             layer.hop_signature->first<64>()));

  // A lease whose outer route cannot be built keeps its failure for every later preparation.
  Preparation q;
  const std::string bad_relay = "not-an-identity";
  q.relay(bad_relay);
  q.manager->relay_difficulty_policies->insert(bad_relay, {.work_quantum = 64, .difficulty = q.requested});
  q.attach(q.peer.text(), q.r1.text());
  q.add(q.hops({bad_relay, q.r1.text()}));
  auto failed = q.prepare(q.peer.text());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Invalid circuit relay ID: ")) << failed.error();
  q.manager->quality_generation.fetch_add(1);  // evaluated again, and kept
  EXPECT_EQ(q.prepare(q.peer.text()).error(), failed.error());
  auto kept = q.manager->route_leases->get(q.key(q.peer.text())).value();
  ASSERT_TRUE(kept.preparation->get());
  EXPECT_EQ(kept.preparation->get()->error(), failed.error());
}

TEST(RoutePreparation, AnOuterRouteForAnotherPathIsRefused) {
  Preparation p;
  p.attach(p.peer.text(), p.r1.text());
  auto id = p.add(p.hops({p.r1.text()}));
  circuit::RouteLease lease{.circuit_id = id, .topology_generation = p.manager->topology_generation->load(),
                            .quality_generation = p.manager->quality_generation.load()};
  const std::vector<std::string> others{p.r2.text(), p.peer.text()};
  ASSERT_TRUE(lease.preparation->set(circuit::plan_hops(p.owner.text(), others, true)));
  p.manager->route_leases->insert(p.key(p.peer.text()), lease);
  EXPECT_EQ(p.prepare(p.peer.text()).error(), "Prepared circuit route does not match the active path");
  EXPECT_EQ(p.manager->circuits->get(id)->difficulty, std::nullopt);  // nothing stored on failure
}

}  // namespace route_preparation_test
