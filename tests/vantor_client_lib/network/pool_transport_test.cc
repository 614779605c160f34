// Dialling a relay's transport from the network manager: an address literal connects without a
// lookup, a name goes to the manager's resolver, and an installed underlay hook does it all.
#include "vantor_client_lib/network/pool/transport.h"

#include "common/result.h"
#include "relay_lib/transport/quic_client/connect.h"
#include "relay_lib/transport/quic_client/quic_client.h"
#include "support/test_relay.h"
#include "vantor_client_lib/network/manager_fixture.h"

namespace network_pool_transport_test {

using namespace manager_fixture;
namespace core = quic::core;
namespace quic_client = relay_lib::transport::quic_client;
using Transport = common::Result<std::shared_ptr<quic_client::QuicClient>, std::string>;

class CountingResolver final : public quic_client::Resolver {
 public:
  boost::asio::awaitable<common::Result<std::vector<core::SocketAddress>, std::string>> resolve(std::string host,
                                                                                              std::string) override {
    asked.push_back(std::move(host));
    co_return std::vector<core::SocketAddress>{};
  }
  std::vector<std::string> asked;
};

class Hook final : public vantor_client_lib::RelayUnderlayHook {
 public:
  boost::asio::awaitable<common::Result<void, std::string>> prepare(std::string) override { co_return common::Result<void, std::string>(); }
  boost::asio::awaitable<Transport> connect(std::string address) override {
    co_return std::unexpected("hook refused " + address);
  }
};

TEST(PoolTransport, LiteralsNamesAndTheHook) {
  support::TestRelay relay({.bind = "::1"});
  auto resolver = std::make_shared<CountingResolver>();
  ManagerBench bench({}, nullptr, resolver);
  auto literal = bench.start(network::pool::connect_transport(bench.manager, "[::1]:" + std::to_string(relay.address().port)));
  auto connected = ManagerBench::got(literal);
  ASSERT_TRUE(connected) << connected.error();
  EXPECT_EQ((*connected)->connection()->remote_address(), relay.address());
  EXPECT_TRUE(resolver->asked.empty());

  auto named = bench.start(network::pool::connect_transport(bench.manager, "relay.invalid:7000"));
  auto nothing = ManagerBench::got(named);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), "Could not connect to any address for relay.invalid:7000");
  EXPECT_EQ(resolver->asked, std::vector<std::string>{"relay.invalid"});

  network::NetworkManagerConfig with_hook;
  with_hook.underlay_hook = std::make_shared<Hook>();
  ManagerBench hooked(std::move(with_hook), nullptr, resolver);
  auto via_hook = hooked.start(network::pool::connect_transport(hooked.manager, "relay.example:443"));
  EXPECT_EQ(ManagerBench::got(via_hook).error(), "hook refused relay.example:443");
  EXPECT_EQ(resolver->asked.size(), 1u);
}

}  // namespace network_pool_transport_test
