// Route confirmation and the announcement of an identity to the connected relays.
#include <gtest/gtest.h>

#include "vantor_client_lib/network/announce/announce.h"
#include "vantor_client_lib/network/join_fixture.h"

namespace network_announce_test {

using namespace join_fixture;
namespace announce = network::announce;

TEST(Announce, NoRelayConfirmsNothingWithoutAnError) {
  JoinBench bench;
  auto handler = std::make_shared<Handler>();
  auto id = bench.register_identity(handler);
  auto confirmed = bench.run(announce::announce_identity_to_relays(bench.manager, id));
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(*confirmed, 0u);
  auto missing = bench.run(announce::announce_identity_to_relays(bench.manager, "not-registered"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "identity is not registered");
}

TEST(Announce, AnIdentityGoneBeforeConfirmationIsNotConfirmedAndLeavesNoTrace) {
  JoinBench bench;
  auto relay = bench.relay();
  auto [handler, id, joined] = bench.join({relay.key()});
  ASSERT_TRUE(joined);
  auto record = bench.manager->relays->get(relay.key()).value();

  auto other = bench.manager->register_identity(manager_fixture::new_identity(), handler);
  auto inputs = announce::identity_inputs(*bench.manager, other).value();
  bench.manager->unregister_identity(other);
  auto confirmed = announce::confirm_identity_route(*bench.manager, record, other, *record.client, inputs.peer_sessions);
  ASSERT_TRUE(confirmed);
  EXPECT_FALSE(*confirmed);
  EXPECT_FALSE(record.views->contains(other));
  auto& topology = *bench.manager->circuits->topology_graph;
  std::shared_lock lock(topology.lock);
  EXPECT_EQ(topology.graph.node(other), nullptr);
}

TEST(Announce, ReRegistrationMakesStoredViewsNonCurrentUntilAnnouncedAgain) {
  JoinBench bench;
  auto relay = bench.relay();
  auto handler = std::make_shared<Handler>();
  auto key = manager_fixture::new_identity();
  auto id = bench.manager->register_identity(key, handler);
  ASSERT_TRUE(bench.connect(relay.key()));
  auto record = bench.manager->relays->get(relay.key()).value();
  ASSERT_TRUE(bench.manager->identity_view(id, *record.views));
  EXPECT_TRUE(bench.manager->has_identity_view(id, *record.views));
  const auto stored = record.views->get(id);

  bench.manager->register_identity(key, handler);
  // A stale view, as if left behind: still not current.
  record.views->insert(id, *stored);
  EXPECT_FALSE(bench.manager->identity_view(id, *record.views));
  EXPECT_FALSE(bench.manager->has_identity_view(id, *record.views));  // what the receive path asks
  EXPECT_FALSE(bench.manager->identity_delivery_route(id, *record.views));
  auto confirmed = bench.run(announce::announce_identity_to_relays(bench.manager, id));
  ASSERT_TRUE(confirmed) << confirmed.error();
  EXPECT_EQ(*confirmed, 1u);
  EXPECT_TRUE(bench.manager->identity_view(id, *record.views));
  EXPECT_TRUE(bench.manager->has_identity_view(id, *record.views));
  EXPECT_TRUE(bench.manager->identity_delivery_route(id, *record.views));
}

TEST(Announce, TheTaskReportsARefusalWaitsAndEndsWhenUnregistered) {
  JoinBench bench;
  auto relay = bench.relay();
  auto [handler, id, joined] = bench.join({relay.key()});
  ASSERT_TRUE(joined);

  relay.side->set_fault(support::ReplyFault::WrongPeerChallenge);
  auto other = bench.manager->register_identity(manager_fixture::new_identity(), handler);
  auto task = asio::co_spawn(bench.runtime->executor(), network::admin::announce_identity_task(bench.manager, other),
                             asio::use_future);
  ASSERT_TRUE(handler->wait_for("diag:Identity route announcement failed for " + std::string(vantor_client_lib::short_id(other)) +
                                ": relay " + relay.announced_name() +
                                " did not confirm identity route: channel handshake peer challenge mismatch"))
      << ::testing::PrintToString(handler->with("diag:"));
  EXPECT_EQ(task.wait_for(100ms), std::future_status::timeout);
  bench.manager->unregister_identity(other);
  EXPECT_EQ(task.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(handler->count("route:"), 1u);  // the pool's, for the first identity
}

TEST(Announce, SnapshotsAndLookupsOverTheOpenConnections) {
  JoinBench bench;
  auto relay = bench.relay();
  auto handler = std::make_shared<Handler>();
  auto id = bench.register_identity(handler);
  EXPECT_EQ(bench.manager->any_connected_relay(), nullptr);
  ASSERT_TRUE(bench.connect(relay.key()));
  auto snapshots = bench.manager->relay_identity_snapshots();
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots.begin()->first, relay.identity());
  ASSERT_NE(bench.manager->any_connected_relay(), nullptr);
  EXPECT_EQ(bench.manager->any_registered_identity()->first, id);
  EXPECT_NE(bench.manager->identity_signing_key(id), nullptr);
  EXPECT_NE(bench.manager->identity_peer_sessions(id), nullptr);
  EXPECT_EQ(bench.manager->identity_signing_key("nobody"), nullptr);
}

}  // namespace network_announce_test
