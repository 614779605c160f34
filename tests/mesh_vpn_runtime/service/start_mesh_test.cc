// The mesh start of a VPN run against the test relay: its status texts, the identity it
// announces, the admission state of a gateway, and the stop that follows a failing Home session
// step.
#include "mesh_vpn/service/start_mesh.h"

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/log.h"
#include "common/rt/runtime.h"
#include "mesh_vpn/mesh/mesh.h"
#include "mesh_vpn/status.h"
#include "support/temp_dir.h"
#include "support/test_relay.h"
#include "support/test_relay_handshake.h"

namespace mesh_vpn::service {
namespace start_mesh_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs the real start_mesh on a two-worker runtime against a relay in the same process. The relay
// options take the handshake object, so that member is declared first. Status changes arrive on
// runtime threads while the test thread reads, which is why the recorded texts sit behind a mutex.
struct StartMesh : ::testing::Test {
  std::shared_ptr<common::log::CaptureSink> sink = std::make_shared<common::log::CaptureSink>();
  // The cheapest hello, and the engine started with the configuration that asks no more: mining at
  // the compiled-in difficulty could outlast the real-time readiness wait on a loaded machine.
  std::shared_ptr<support::RelayHandshake> side =
      std::make_shared<support::RelayHandshake>(nullptr, support::cheapest_client_handshake());
  support::TestRelay relay{support::TestRelayOptions{.protocol = "vantorlink-session-v2", .handshake = side}};
  std::unique_ptr<common::rt::Runtime> runtime =
      common::rt::Runtime::create({.name = "start-test", .worker_threads = 2, .blocking_threads = 4}).value();
  std::shared_ptr<status::VpnRuntimeState> status = status::VpnRuntimeState::create();
  support::TempDir dir;
  std::mutex mutex;
  std::vector<std::string> texts;

  // Repeats in a row are folded: A, A, B is kept as A, B, while A, B, A stays three entries. The
  // snapshot is taken before the lock, so the mutex guards nothing but the list.
  StartMesh() {
    common::log::install(*common::log::Filter::parse("info"), {sink});
    status->set_observer([this] {
      auto message = status->snapshot().message;
      std::lock_guard lock(mutex);
      if (texts.empty() || texts.back() != message) texts.push_back(message);
    });
  }
  // The runtime goes down while the status, the relay and the text list still exist, because
  // members are destroyed after this body and the observer holds this fixture by pointer.
  ~StartMesh() override {
    runtime->shutdown(5s);
    common::log::install(*common::log::Filter::parse("off"), {});
  }
  // Matches the whole message, not a part of it, over everything the sink has taken in so far;
  // tests compare against an earlier count when they need a difference.
  std::size_t lines(std::string_view message) const {
    std::size_t n = 0;
    for (auto& r : sink->records()) n += r.message == message;
    return n;
  }
  config::ValidatedConfig gateway() {
    auto c = config::AppConfig::default_config();
    c.mode = config::VpnMode::Gateway;
    c.identity_path = dir.path() / "mesh-vpn.key";
    auto checked = config::ValidatedConfig::check(std::move(c));
    EXPECT_TRUE(checked) << checked.error().text();
    return *checked;
  }
  // The step is moved into the run and is called on a runtime thread. The tests' steps capture
  // locals by reference, so a test has to wait for the future before those locals go out of scope.
  std::future<std::optional<common::Result<MeshSession, VpnError>>> start(HomeSessionStep step) {
    MeshStart inputs{.config = gateway(),
                     .seed_relays = {"127.0.0.1:" + std::to_string(relay.address().port)},
                     .run_token = {},
                     .runtime = status,
                     .admission = nullptr,
                     .home_session_step = std::move(step)};
    // co_spawn needs a default value to hand over when a coroutine throws, and a Result that holds
    // a MeshSession need not have one; the optional supplies it. The lambda captures nothing, so
    // its coroutine may outlive this function.
    auto wrapped = [](asio::awaitable<common::Result<MeshSession, VpnError>> t)
        -> asio::awaitable<std::optional<common::Result<MeshSession, VpnError>>> { co_return co_await std::move(t); };
    return asio::co_spawn(runtime->executor(), wrapped(start_mesh(std::move(inputs), {.runtime = runtime.get(),
                                                                   .relay_configuration = support::cheapest_relay_configuration()})),
                          asio::use_future);
  }
};

TEST_F(StartMesh, AGatewayGetsItsAdmissionStateAndAFailingHomeSessionStepStopsTheTransportOnce) {
  int steps = 0;
  auto started = start([&](MeshSession& session) -> asio::awaitable<common::Result<void, VpnError>> {
    ++steps;
    EXPECT_TRUE(session.admission) << "a gateway without one gets an admission state";
    // No stop inside the step and one stop after the error together place the stop between the
    // step's failure and the moment the caller gets the result.
    EXPECT_EQ(lines("VPN transport stopping"), 0u);
    co_return std::unexpected(VpnError::state("Home session step refused"));
  });
  ASSERT_EQ(started.wait_for(60s), std::future_status::ready);
  auto result = std::move(*started.get());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "service state error: Home session step refused");
  EXPECT_EQ(steps, 1);
  EXPECT_EQ(lines("VPN transport stopping"), 1u) << "exactly one stop before the error";

  // Stays empty when no such line was logged, and the size check then fails. With several lines
  // the last one counts.
  std::string logged;
  for (auto& r : sink->records())
    if (r.message == "VPN identity ready" && r.field("identity")) logged = *r.field("identity");
  EXPECT_EQ(logged.size(), 43u);
  EXPECT_EQ(status->snapshot().identity, logged);
  // Find gives the first occurrence of each text, and both are checked against the end first,
  // since a text that never came would otherwise compare as the latest.
  std::lock_guard lock(mutex);
  auto loading = std::find(texts.begin(), texts.end(), "Loading identity");
  auto connecting = std::find(texts.begin(), texts.end(), "Connecting to seed relays");
  ASSERT_NE(loading, texts.end());
  ASSERT_NE(connecting, texts.end());
  EXPECT_LT(loading, connecting);
}

// A host's session must carry the host's own tunnel addresses: one with a device's address is
// refused after its transport stopped; the host's own pass untouched.
TEST_F(StartMesh, AHostSessionWithAnotherTunnelAddressIsStoppedAndRefused) {
  for (const bool foreign : {false, true}) {
    SCOPED_TRACE(foreign ? "10.77.0.2" : "10.77.0.1");
    // The sink is not cleared between the two rounds, so each round counts from its own baseline.
    const auto stops = lines("VPN transport stopping");
    auto started = start([&](MeshSession& session) -> asio::awaitable<common::Result<void, VpnError>> {
      // The step gets the session by reference, so the address set here is the one
      // check_host_tunnel later finds in the returned session.
      if (foreign) session.tunnel_ipv4 = boost::asio::ip::make_address("10.77.0.2");
      co_return common::Result<void, VpnError>{};
    });
    ASSERT_EQ(started.wait_for(60s), std::future_status::ready);
    auto session = std::move(*started.get());
    ASSERT_TRUE(session) << session.error().text();
    auto checked = asio::co_spawn(runtime->executor(), check_host_tunnel(*session), asio::use_future);
    ASSERT_EQ(checked.wait_for(30s), std::future_status::ready);
    auto result = checked.get();
    if (!foreign) {
      EXPECT_TRUE(result);
      EXPECT_EQ(lines("VPN transport stopping"), stops);
      // After a pass the transport is still running and belongs to the test, which stops it before
      // the next round. In the refused round check_host_tunnel has already done so.
      auto stopped = asio::co_spawn(runtime->executor(), mesh::stop_transport(*session->engine), asio::use_future);
      ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "service state error: userspace gateway received invalid tunnel addresses");
    EXPECT_EQ(lines("VPN transport stopping"), stops + 1) << "stopped before the refusal";
  }
}

}  // namespace start_mesh_test
}  // namespace mesh_vpn::service
