// A real QUIC connection from a bench's runtime to the test relay on loopback, wrapped in a relay
// client whose relay identity is set by hand (no channel handshake is run).
#pragma once

#include <memory>
#include <string>

#include "relay_lib/transport/quic_client/quic_client.h"
#include "support/test_relay.h"
#include "vantor_client_lib/client/relay_client.h"
#include "vantor_client_lib/network/manager_fixture.h"

namespace relay_connection_fixture {

namespace quic_client = relay_lib::transport::quic_client;

// Connected; the relay's record of the connection, which close_all acts on, is awaited too.
inline std::shared_ptr<vantor_client_lib::client::RelayClient> connect(manager_fixture::ManagerBench& bench,
                                                                       support::TestRelay& relay,
                                                                       const std::string& relay_identity) {
  const std::size_t before = relay.connections().size();
  auto settings = manager_fixture::compiled_in_config()->quic;
  auto made = bench.start([](relay_lib::config::QuicConfig s, quic::core::SocketAddress to)
                              -> boost::asio::awaitable<std::shared_ptr<quic_client::QuicClient>> {
    auto client = std::make_shared<quic_client::QuicClient>(quic_client::build_client_config(s).value());
    auto endpoint = client->endpoint_for(to).value();
    auto connecting = endpoint.connect(to, "relay");
    auto connection = co_await connecting->established();
    client->install_connection(std::move(connection.value()));
    co_return client;
  }(settings, relay.address()));
  auto client = std::make_shared<vantor_client_lib::client::RelayClient>();
  client->transport = manager_fixture::ManagerBench::got(made);
  EXPECT_TRUE(support::TestRelay::wait([&] { return relay.connections().size() == before + 1; }));
  client->relay_identity = std::make_shared<vantor_client_lib::client::RelayIdentitySlot>();
  client->relay_identity->write(relay_identity);
  return client;
}

}  // namespace relay_connection_fixture
