// The relay filters against a real QUIC connection to the test relay on loopback: one
// connection under two keys counts once, and a connection the relay closed is stale.
#include "relay_lib/transport/quic_client/quic_client.h"
#include "support/test_relay.h"
#include "vantor_client_lib/client/relay_client.h"
#include "vantor_client_lib/network/manager_fixture.h"
#include "vantor_client_lib/network/relay_connection_fixture.h"

namespace network_relay_filters_test {

using namespace manager_fixture;
namespace quic_client = relay_lib::transport::quic_client;
using support::TestRelay;

class RelayFiltersTest : public ::testing::Test {
 protected:
  // A client connected to the relay, its relay identity learned as `relay_identity`.
  std::shared_ptr<vantor_client_lib::client::RelayClient> connect(const std::string& relay_identity) {
    return relay_connection_fixture::connect(bench_, relay_, relay_identity);
  }

  ManagerBench bench_;
  TestRelay relay_;
};

TEST_F(RelayFiltersTest, OneConnectionUnderTwoKeysThenClosedByTheRelay) {
  auto& m = *bench_.manager;
  auto client = connect("relay-identity");
  network::RelayConnection record{.client = client, .views = std::make_shared<common::ShardedMap<std::string, network::IdentityView>>(),
                                  .connect_millis = 42};
  m.relays->insert("relay-identity", record);
  m.relays->insert("127.0.0.1:4433", record);

  EXPECT_EQ(m.connected_relays(), (std::vector<network::ConnectedRelay>{{"relay-identity", 42}}));
  EXPECT_EQ(m.connected_relay_count(), 1u);
  auto open = m.open_relay_list();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_TRUE(open[0].relay == "relay-identity" || open[0].relay == "127.0.0.1:4433");
  EXPECT_EQ(m.distinct_relay_connections().size(), 1u);
  EXPECT_TRUE(m.relay_is_open("127.0.0.1:4433"));
  EXPECT_FALSE(m.has_stale_relay("relay-identity"));  // open connections are not compared

  // Registration with a relay connected wakes the identity, not the relays.
  m.register_identity(new_identity(), std::make_shared<RecordingHandler>());
  EXPECT_EQ(m.identity_ready->notifications.load(), 1u);
  EXPECT_EQ(m.relay_wake->notifications.load(), 0u);

  relay_.close_all(0, "bye");
  ASSERT_TRUE(TestRelay::wait([&] { return !quic_client::connection_is_open(*client->transport); }));
  EXPECT_TRUE(m.has_stale_relay("relay-identity"));
  EXPECT_FALSE(m.has_stale_relay("another-relay"));
  EXPECT_FALSE(m.relay_is_open("relay-identity"));
  EXPECT_TRUE(m.open_relay_list().empty());
  EXPECT_TRUE(m.connected_relays().empty());
  auto copies = m.distinct_relay_connections();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].client, client);  // a copy sharing the record's handles
}

TEST_F(RelayFiltersTest, ClosingTheRelayConnectionsClosesEachTransportAndKeepsTheEntries) {
  auto& m = *bench_.manager;
  auto client = connect("relay-identity");
  m.relays->insert("relay-identity", {.client = client, .connect_millis = 1});
  m.close_relay_connections();
  EXPECT_FALSE(quic_client::connection_is_open(*client->transport));
  EXPECT_TRUE(m.relays->contains(std::string_view("relay-identity")));
  ASSERT_TRUE(TestRelay::wait([&] {
    auto c = relay_.connections();
    return c.size() == 1 && c[0].closed.has_value();
  }));
  EXPECT_EQ(relay_.connections()[0].close_reason, "closed");
}

TEST_F(RelayFiltersTest, TheManagersTeardownClosesItsRelayConnections) {
  auto client = connect("relay-identity");
  bench_.manager->relays->insert("relay-identity", {.client = client, .connect_millis = 1});
  bench_.manager.reset();
  EXPECT_FALSE(quic_client::connection_is_open(*client->transport));
}

}  // namespace network_relay_filters_test
