/*
 * Drives whole runs through start() with scripted sources and checks where each one ends and what
 * had been done by then. The fixture counts seed loads and preflights and keeps the status texts;
 * the absence of "Loading identity" is the sign that no engine was begun. Host runs end either at
 * a refused precondition or by a cancel while the preflight sleeps. Client runs end with the error
 * of the relay configuration, of a session supplied by the test, or of the native session. Inputs
 * are built anew for each run, but the token, counters and texts are shared by the runs of one
 * test.
 */
#include "mesh_vpn/service/start.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mesh_vpn/home_runtime/device_registry.h"
#include "mesh_vpn/home_runtime/home_runtime.h"
#include "mesh_vpn/status.h"
#include "mesh_vpn_runtime/admission/admission_fixture.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"

namespace mesh_vpn::service {
namespace start_test {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Resolvers = std::vector<common::ip_network::IpAddress>;

struct StartFixture : ::testing::Test, admission::testing::AdmissionFixture {
  std::shared_ptr<status::VpnRuntimeState> status = status::VpnRuntimeState::create();
  std::vector<std::string> statuses;
  common::rt::CancellationToken token;
  std::atomic<int> seed_loads{0};
  std::atomic<int> preflights{0};

  StartFixture() {
    // Repeats are kept, because shown() only asks whether a text came up at some time in the test.
    status->set_observer([this] { statuses.push_back(status->snapshot().message); });
  }
  std::shared_ptr<home_runtime::HomeHostRuntime> home_runtime() {
    auto runtime = std::make_shared<home_runtime::HomeHostRuntime>();
    runtime->host_identity = relay_lib::crypto::asymmetric::encode_identity(
        relay_lib::crypto::asymmetric::generate_signing_key().second);
    // The registry is created for the identity set just above, so the two steps cannot change
    // places.
    runtime->device_registry = *home_runtime::DeviceRegistry::create(runtime->host_identity, "/state", {}, {});
    return runtime;
  }
  // Leaving out the Home host runtime is right for a client run and is the very fault a host run
  // is refused for. The fixture's token goes in, so cancelling it later reaches the run.
  controller::RunInputs inputs(config::AppConfig c, bool with_runtime = true) {
    // The run's configuration as the controller hands it over: checked once already.
    auto checked = config::ValidatedConfig::check(std::move(c));
    EXPECT_TRUE(checked) << checked.error().text();
    return {.config = std::move(*checked),
            .token = token,
            .status = status,
            .home_runtime = with_runtime ? home_runtime() : nullptr,
            .sharing = nullptr,
            .runtime = nullptr};
  }
  // A preflight that waits on the hand-moved clock for an hour.
  StartSources sources() {
    return {.seed_relays =
                [this]() -> common::Result<std::vector<std::string>, VpnError> {
              ++seed_loads;
              return std::vector<std::string>{"127.0.0.1:9"};
            },
            .relay_configuration = []() -> common::Result<std::string, VpnError> { return std::string{}; },
            .preflight = [this](const config::HostHomePolicy&, std::shared_ptr<admission::AdmissionState>,
                                std::shared_ptr<status::VpnRuntimeState>) -> asio::awaitable<common::Result<Resolvers, VpnError>> {
              ++preflights;
              // No test lets this hour pass. The deadline serves as a mark: a sleeper at now + 1 h
              // shows that the run has got as far as the preflight.
              co_await clock->sleep_until(clock->now() + 1h);
              co_return Resolvers{};
            }};
  }
  bool shown(std::string_view text) const { return std::find(statuses.begin(), statuses.end(), text) != statuses.end(); }
};

TEST_F(StartFixture, ARunThatCannotBeAHomeHostIsRefusedBeforeTheEngine) {
  struct Case {
    std::string name;
    std::function<void(config::AppConfig&)> change;
    bool with_runtime;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"no home network", [](config::AppConfig& c) { c.home_host.reset(); }, true,
       "configuration error: No home network was detected. Connect this computer to your home Wi-Fi or Ethernet, then "
       "start the host again."},
      {"no Home host runtime", [](config::AppConfig&) {}, false, "service state error: Home host runtime is not configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes its own copy, so the removed home network of the first does not leak into
    // the second, which must fail for the lack of a runtime alone.
    auto changed = config;
    c.change(changed);
    auto ended = run(start(inputs(changed, c.with_runtime), sources()));
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().text(), c.expected);
    EXPECT_EQ(preflights.load(), 0);
    // The texts are not cleared between cases, so this also covers the cases before.
    EXPECT_FALSE(shown("Loading identity")) << "no engine";
  }
}

TEST_F(StartFixture, AStopWhileThePreflightWaitsEndsTheRunWithNothingStarted) {
  auto running = spawn(start(inputs(config), sources()));
  // Cancelling before the preflight sleeps would test an earlier stop. Waiting for the sleeper
  // fixes the point at which the cancel strikes.
  ASSERT_TRUE(clock->wait_for_sleeper(clock->now() + 1h));
  EXPECT_EQ(seed_loads.load(), 1);
  EXPECT_TRUE(shown("Loading relay configuration"));
  token.cancel();
  // The cancelled run needs polling to reach its end. The bound of 1000 rounds makes a run that
  // ignores the token fail the test instead of hanging it.
  for (int i = 0; i < 1000 && running.wait_for(0s) != std::future_status::ready; ++i) poll();
  ASSERT_EQ(running.wait_for(0s), std::future_status::ready);
  auto ended = *running.get();
  // A requested stop counts as a normal end, so the run yields success and not an error.
  EXPECT_TRUE(ended) << ended.error().text();
  EXPECT_FALSE(shown("Loading identity")) << "no engine";
}

TEST_F(StartFixture, AClientRunIsTheNativeHomeClientsSessionsAfterTheSeedList) {
  auto c = config::AppConfig::default_config();
  c.gateway_identity = relay_lib::crypto::asymmetric::generate_signing_key().second.text();
  c.home_client = config::HomeClientProfile{};
  // Without a session of its own, the run's native session needs the relay configuration: its
  // error ends the run before the seed list is read.
  auto unconfigured = sources();
  // Only this source is replaced; the seed source still works, so a count of zero shows that it
  // was not asked.
  unconfigured.relay_configuration = []() -> common::Result<std::string, VpnError> {
    return std::unexpected(VpnError::config("relay configuration is unreadable"));
  };
  auto ended = run(start(inputs(c, false), unconfigured));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "configuration error: relay configuration is unreadable");
  EXPECT_EQ(seed_loads.load(), 0);

  // A session of its own gets the seed list, the run's token and the connection cell.
  auto with_session = sources();
  int sessions = 0;
  // Setting home_session puts the test in the place of the run's native session. The error it
  // returns has to come out of start() with its kind kept, and the count of one shows that the run
  // did not try again after it.
  with_session.home_session = [&](native_home::SessionArguments arguments) -> asio::awaitable<common::Result<void, VpnError>> {
    ++sessions;
    EXPECT_EQ(arguments.seed_relays, std::vector<std::string>{"127.0.0.1:9"});
    EXPECT_TRUE(arguments.connected_since);
    EXPECT_EQ(arguments.pipe_name, native_home::kHelperPipe);
    co_return std::unexpected(VpnError::home_rejected(HomeRefusalReason{.kind = HomeRefusalReason::Kind::AddressCapacity},
                                                      "The home host has no address left"));
  };
  auto refused = run(start(inputs(c, false), with_session));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), VpnError::Kind::HomeRejected) << "a final refusal ends the run";
  EXPECT_EQ(sessions, 1);

  // The run's own native session asks the VPN helper service first: without the service nothing
  // else starts, and a service that cannot be reached is nothing a new session cures.
  if (std::filesystem::exists(std::string(native_home::kHelperPipe))) GTEST_SKIP() << "a helper service runs here";
  auto unreachable = run(start(inputs(c, false), sources()));
  ASSERT_FALSE(unreachable);
  // Checked for null before the next line dereferences it; the error text is printed if the run
  // ended for some other reason.
  ASSERT_NE(unreachable.error().native_home_error(), nullptr) << unreachable.error().text();
  EXPECT_EQ(*unreachable.error().native_home_error(), NativeHomeError::HelperUnavailable);
  EXPECT_TRUE(shown("Contacting the Ostrevane VPN service"));
  // Covers the two earlier client runs of this test as well, since their texts are still in the
  // list.
  EXPECT_FALSE(shown("Loading identity")) << "no engine";
}

}  // namespace start_test
}  // namespace mesh_vpn::service
