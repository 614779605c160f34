// A relay that reports it cannot reach one of the client's own registered identities has lost that
// identity's attachment: the receive path announces the identity to that relay again (a fresh
// channel handshake on the same connection, the route confirmed anew). A failed announcement is
// told once; a report about another peer starts none.
#include "vantor_client_lib/network/routing/identity_route.h"

#include <gtest/gtest.h>

#include "vantor_client_lib/network/join_fixture.h"
#include "vantor_client_lib/vocabulary.h"

namespace routing_identity_route_test {

using namespace join_fixture;

struct IdentityRoute : ::testing::Test {
  JoinBench bench;
  Relay relay = bench.relay();
  JoinBench::Joined joined = bench.join({relay.key()});

  static std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }
  // The relay's RELAY_ERROR naming `peer`, pushed on the connection and handled.
  void report_unreachable(const std::string& peer) {
    auto& handled = bench.manager->relay_notices_handled;
    const auto before = handled.load(std::memory_order_acquire);
    relay.side->push(relay.side->command_frame(31, bytes(peer)));
    ASSERT_TRUE(eventually([&] { return handled.load(std::memory_order_acquire) > before; }));
  }
  std::vector<support::HandshakeRecord> hellos_of(const std::string& identity) const {
    std::vector<support::HandshakeRecord> out;
    for (auto& r : relay.side->records())
      if (r.identity == identity) out.push_back(r);
    return out;
  }
};

TEST_F(IdentityRoute, ARelayThatCannotReachTheOwnIdentityGetsItsHandshakeAgain) {
  ASSERT_TRUE(joined.connected);
  const std::size_t joined_hellos = hellos_of(joined.id).size();
  ASSERT_GE(joined_hellos, 1u);

  // Another peer unreachable: nothing is announced.
  const auto peer = asymmetric::encode_identity(manager_fixture::new_identity()->identity());
  ASSERT_NO_FATAL_FAILURE(report_unreachable(peer));

  ASSERT_NO_FATAL_FAILURE(report_unreachable(joined.id));
  ASSERT_TRUE(eventually([&] { return hellos_of(joined.id).size() == joined_hellos + 1; }))
      << testing::PrintToString(joined.handler->with("diag:"));
  EXPECT_FALSE(hellos_of(joined.id).back().error) << *hellos_of(joined.id).back().error;
  // The route is confirmed again with the new view; the restore finished without a line.
  ASSERT_TRUE(eventually([&] { return bench.manager->restoring_routes.size() == 0; }));
  auto connection = bench.manager->relays->get(relay.identity());
  ASSERT_TRUE(connection && connection->views);
  EXPECT_TRUE(connection->views->get(joined.id));
  EXPECT_EQ(joined.handler->count("diag:Failed to restore identity route"), 0u);
  EXPECT_EQ(hellos_of(joined.id).size(), joined_hellos + 1) << "exactly one new handshake, none for the other peer";
}

TEST_F(IdentityRoute, AFailedAnnouncementIsToldWithTheIdentityAndItsReason) {
  ASSERT_TRUE(joined.connected);
  relay.side->set_fault(support::ReplyFault::ReplyCommand1);
  ASSERT_NO_FATAL_FAILURE(report_unreachable(joined.id));
  const std::string failed =
      "diag:Failed to restore identity route for " + std::string(vantor_client_lib::short_id(joined.id)) + ": ";
  ASSERT_TRUE(joined.handler->wait_for(failed, 20s)) << testing::PrintToString(joined.handler->with("diag:"));
  EXPECT_EQ(joined.handler->count(failed), 1u);
  EXPECT_GT(joined.handler->with(failed)[0].size(), failed.size()) << "the reason follows";
  ASSERT_TRUE(eventually([&] { return bench.manager->restoring_routes.size() == 0; }));
}

}  // namespace routing_identity_route_test
