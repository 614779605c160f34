// Eight attachments of one prepared relay at the same moment, on a runtime of four threads: the
// prepared address list is taken exactly once, so one attachment connects and the other seven
// are told the relay was not prepared.
#include "mesh_vpn/mesh/relay_attachment.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/rt/runtime.h"
#include "mesh_vpn/mesh/relay_readiness.h"
#include "mesh_vpn/status.h"
#include "relay_lib/transport/quic_client/quic_client.h"
#include "support/test_relay.h"

namespace mesh_vpn::mesh::engine {
namespace relay_attachment_race_test {

namespace asio = boost::asio;
namespace quic_client = relay_lib::transport::quic_client;
using namespace std::chrono_literals;

// One address is resolved in advance, eight coroutines then try to attach to it, and their results
// are sorted into clients and refusals. The order matters: the address must be prepared before the
// first attachment starts, and the clients must be closed while the runtime still runs.
TEST(RelayAttachmentRace, APreparedListServesExactlyOneOfEightConcurrentAttachments) {
  support::TestRelay relay({.protocol = "vantorlink-session-v2"});
  auto runtime = common::rt::Runtime::create({.name = "attach-race", .worker_threads = 4, .blocking_threads = 2}).value();
  const auto quic =
      relay_lib::config::NetworkConfig::from_toml(relay_lib::config::EMBEDDED_CIRCUIT_CONFIGURATION).value().quic;
  auto policy = std::make_shared<RelayAttachmentPolicy>(RelayAttachmentPolicy::Parts{
      .tunnel_routes = {}, .runtime = status::VpnRuntimeState::create(),
      .readiness = std::make_shared<RelayClientHandle>(), .quic = quic});
  // The same string is passed to resolve_underlay, attach_relay and attached, and it appears in
  // the refusal text, so it is built once.
  const std::string address = "127.0.0.1:" + std::to_string(relay.address().port);
  auto prepared = asio::co_spawn(runtime->executor(), policy->resolve_underlay(address), asio::use_future);
  ASSERT_EQ(prepared.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(prepared.get());

  std::vector<std::future<common::Result<std::shared_ptr<quic_client::QuicClient>, VpnError>>> attaching;
  // All eight are spawned before any result is awaited; waiting inside this loop would run them
  // one after another and remove the race.
  for (int i = 0; i < 8; ++i)
    attaching.push_back(asio::co_spawn(runtime->executor(), policy->attach_relay(address, quic), asio::use_future));
  int connected = 0;
  std::vector<std::string> refusals;
  std::vector<std::shared_ptr<quic_client::QuicClient>> clients;
  for (auto& f : attaching) {
    // The wait is bounded, so an attachment that hangs fails the test here and does not block it
    // in get.
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    auto r = f.get();
    if (r) {
      ++connected;
      clients.push_back(*r);
    } else {
      refusals.push_back(r.error().text());
    }
  }
  EXPECT_EQ(connected, 1);
  ASSERT_EQ(refusals.size(), 7u);
  for (const auto& text : refusals) EXPECT_EQ(text, "service state error: relay underlay for " + address + " was not prepared");
  // Checked after the seven refusals are in: a losing attachment must not undo the winner's.
  EXPECT_TRUE(policy->attached(address));
  // The clients go on the runtime's threads, where their endpoints live.
  auto closing = asio::co_spawn(
      runtime->executor(),
      [](std::vector<std::shared_ptr<quic_client::QuicClient>> held) -> asio::awaitable<void> {
        // The vector was moved into the coroutine's own parameter, so the test's references to the
        // clients are dropped by the clear below, on a runtime thread.
        for (auto& c : held) quic_client::log_transport_closing(*c);
        held.clear();
        co_return;
      }(std::move(clients)),
      asio::use_future);
  closing.wait_for(10s);
  // Comes last because the closing coroutine needs the workers; the wait before it gives that
  // coroutine up to ten seconds.
  runtime->shutdown(5s);
}

}  // namespace relay_attachment_race_test
}  // namespace mesh_vpn::mesh::engine
