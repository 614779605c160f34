/*
 * Runs the service through start() on its two forwarding roads and checks the statuses, the
 * returned error and the cleanup. On the kernel road the tests supply the start and release
 * functions: the start returns a lease and perhaps a device, the run goes on under a token it was
 * given, and the release follows at the end. On the userspace road a TCP/IP stack is built
 * instead. The fixture keeps each status message it is told of, counts the transport stops and
 * captures the log, so passing states can be checked after the run has ended.
 */
#include "mesh_vpn/service/forwarding.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/rt/notify.h"
#include "platform/tun.h"
#include "mesh_vpn/kernel_gateway/windows/windows.h"
#include "mesh_vpn/status.h"
#include "mesh_vpn_runtime/admission/admission_fixture.h"

namespace mesh_vpn::service::forwarding {
namespace forwarding_test {

using namespace std::chrono_literals;
namespace asio = boost::asio;

class SilentMesh final : public HostMesh {
 public:
  common::Result<admission::home_authorization::AdmittedEndpoint, VpnError> home_sender_endpoint(
      std::string_view, const admission::home_authorization::SessionKey&) const override {
    return std::unexpected(VpnError::security("no endpoint"));
  }
  common::Result<void, VpnError> check_home_endpoint(const admission::home_authorization::AdmittedEndpoint&) const override {
    return {};
  }
  asio::awaitable<common::Result<void, VpnError>> send_payload(std::string, std::vector<std::uint8_t>) override {
    co_return common::Result<void, VpnError>{};
  }
};

struct ForwardingFixture : ::testing::Test, admission::testing::AdmissionFixture {
  std::shared_ptr<status::VpnRuntimeState> runtime = status::VpnRuntimeState::create();
  common::rt::CancellationToken token;
  mesh::engine::MeshIncomingLanes lanes = mesh::engine::MeshEngine::new_lanes();
  std::vector<std::string> statuses;
  int transport_stops = 0;
  std::shared_ptr<common::log::CaptureSink> capture = std::make_shared<common::log::CaptureSink>();

  ForwardingFixture() {
    common::log::install(*common::log::Filter::parse("warn"), {});
    common::log::add_sink(capture);
    make_state();
    // Keeps the whole history, because a message such as "Starting kernel VPN host" may already be
    // replaced when the test looks.
    runtime->set_observer([this] { statuses.push_back(runtime->snapshot().message); });
  }
  ~ForwardingFixture() override { common::log::remove_sink(capture); }

  // Moves the receivers out of lanes, so a test that builds inputs twice must assign new lanes in
  // between. Without a worker argument the run has no extra worker and goes on until it is
  // stopped.
  ForwardingStart inputs(attached::Worker worker = nullptr) {
    attached::AttachedService s{.config = *config::ValidatedConfig::check(config),
                                .context = {.gateway_identity = std::nullopt, .gateway_admission = state, .home_host = true},
                                .engine = nullptr,
                                .mesh = std::make_shared<SilentMesh>(),
                                .incoming = {.control = std::move(lanes.receivers.control),
                                             .default_lane = std::move(lanes.receivers.default_lane)}};
    s.stop_transport = [this]() -> asio::awaitable<void> {
      ++transport_stops;
      co_return;
    };
    s.clock = clock;
    if (worker) s.workers.push_back(std::move(worker));
    return {.service = std::move(s), .dns_servers = {}, .admission = state, .token = token, .status = runtime,
            .executor = io.get_executor()};
  }
  common::Result<void, VpnError> finish(std::future<std::optional<common::Result<void, VpnError>>>& running) {
    // Bounded to at least two seconds of sleeping, after which a run that hangs is reported as an
    // error.
    for (int i = 0; i < 20000 && running.wait_for(0s) != std::future_status::ready; ++i) {
      poll();
      if (running.wait_for(0s) != std::future_status::ready) std::this_thread::sleep_for(100us);
    }
    if (running.wait_for(0s) != std::future_status::ready) return std::unexpected(VpnError::state("still running"));
    return *running.get();
  }
  bool shown(std::string_view message) const { return std::find(statuses.begin(), statuses.end(), message) != statuses.end(); }
  std::size_t errors(std::string_view message) const {
    std::size_t n = 0;
    // The comparison adds one for each error record with exactly this message; records of other
    // levels do not count.
    for (const auto& r : capture->records()) n += r.level == common::log::Level::Error && r.message == message;
    return n;
  }
};

attached::Worker failing(std::string text) {
  return [text](common::rt::CancellationToken) -> asio::awaitable<attached::WorkerResult> {
    co_return std::unexpected(VpnError::mesh(text));
  };
}

// A kernel start that fails: its error as it is, the transport stopped, nothing to release.
TEST_F(ForwardingFixture, AFailedKernelStartIsTheRunsErrorAndStopsTheTransport) {
  config.host_forwarding = config::HostForwarding::Kernel;
  bool released = false;
  auto in = inputs();
  in.kernel = KernelForwarding{
      .start = [](const config::AppConfig&, common::rt::CancellationToken)
          -> asio::awaitable<common::Result<KernelStarted, VpnError>> {
        // The helper puts the fixed sentence around this text and names the userspace setting as
        // the way out. The run must return that error without wrapping it again.
        co_return std::unexpected(kernel_gateway::windows::windows_unavailable("native startup cancelled"));
      },
      .release = [&](std::shared_ptr<void>) -> asio::awaitable<common::Result<void, VpnError>> {
        released = true;
        co_return common::Result<void, VpnError>{};
      }};
  auto running = spawn(start(std::move(in)));
  auto ended = finish(running);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(),
            "Windows native host forwarding is unavailable: native startup cancelled; select host_forwarding = \"userspace\"");
  EXPECT_TRUE(shown("Starting kernel VPN host"));
  EXPECT_EQ(transport_stops, 1);
  // The start handed over no lease, so the release function must not be called at all.
  EXPECT_FALSE(released);
}

// The release after the run: a failure of the cleanup kind is named once, a run error beside it
// is logged once, and a successful run's release failure is returned without a log line.
TEST_F(ForwardingFixture, AFailedLeaseReleaseBecomesTheRunsErrorWithItsTextOnce) {
  struct Case {
    std::string name;
    bool run_fails;
    VpnError release;
  };
  // An error of the cleanup kind brings the "cleanup failed" words itself, so only its detail "x"
  // follows them. The plain error is wrapped and gives "Windows native forwarding cleanup failed:
  // service state error: adapter busy".
  const std::vector<Case> cases{
      {"cleanup kind, run failed", true,
       VpnError::kernel_forwarding({.kind = KernelForwardingError::Kind::WindowsCleanup, .detail = "x"})},
      {"plain error, run succeeded", false, VpnError::state("adapter busy")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture->clear();
    lanes = mesh::engine::MeshEngine::new_lanes();
    token = common::rt::CancellationToken();
    config.host_forwarding = config::HostForwarding::Kernel;
    bool child_cancelled_at_release = false;
    // Keeps the token that the start function receives, so the release can check that it was
    // cancelled before the lease is given back.
    common::rt::CancellationToken kernel_token;
    auto in = inputs(c.run_fails ? failing("relay gone") : nullptr);
    in.kernel = KernelForwarding{
        .start = [&](const config::AppConfig&, common::rt::CancellationToken t)
            -> asio::awaitable<common::Result<KernelStarted, VpnError>> {
          kernel_token = t;
          // The lease is opaque to the run, which only passes it on to the release, so any shared
          // object will do.
          co_return KernelStarted{.lease = std::make_shared<int>(1), .device = nullptr};
        },
        .release = [&](std::shared_ptr<void>) -> asio::awaitable<common::Result<void, VpnError>> {
          child_cancelled_at_release = kernel_token.is_cancelled();
          co_return std::unexpected(c.release);
        }};
    auto running = spawn(start(std::move(in)));
    // The failing worker ends its run by itself; the other run would go on until its token is
    // cancelled.
    if (!c.run_fails) token.cancel();
    auto ended = finish(running);
    ASSERT_FALSE(ended);
    const std::string inner = c.release.kernel_forwarding_error() ? "x" : c.release.text();
    EXPECT_EQ(ended.error().text(), "Windows native forwarding cleanup failed: " + inner);
    // The returned error is the release's, so the run's own "relay gone" would be lost if it were
    // not logged. After a successful run there is nothing to log.
    EXPECT_EQ(errors("Windows native packet service failed before cleanup"), c.run_fails ? 1u : 0u);
    EXPECT_TRUE(child_cancelled_at_release);
    EXPECT_FALSE(token.is_cancelled() && c.run_fails) << "the run token stays the caller's";
  }
}

// The started adapter's device, which the kernel gateway reads: a packet queued on it is taken.
struct StartedAdapter final : platform::tun::TunDevice {
  std::vector<std::vector<std::uint8_t>> queued;
  int reads = 0;
  common::rt::Notify readable;
  std::string name_ = "vtl-started";
  const std::string& name() const override { return name_; }
  std::uint32_t interface_index() const override { return 9; }
  asio::awaitable<common::Result<std::size_t, platform::tun::TunError>> read_packet(std::span<std::uint8_t>) override {
    co_return std::unexpected(platform::tun::TunError{});
  }
  // Packets are taken from the back of the queue, and an empty queue gives no value rather than an
  // error. The buffer must have room for the whole packet, 28 bytes in the test below.
  common::Result<std::optional<std::size_t>, platform::tun::TunError> try_read_packet(std::span<std::uint8_t> b) override {
    if (queued.empty()) return std::nullopt;
    ++reads;
    auto p = std::move(queued.back());
    queued.pop_back();
    std::copy(p.begin(), p.end(), b.begin());
    return p.size();
  }
  asio::awaitable<void> wait_readable() override {
    // The waiter is taken before the queue is checked, so a notification that arrives between the
    // check and the wait is not lost.
    auto waiter = readable.waiter();
    if (queued.empty()) co_await waiter.wait();
  }
  asio::awaitable<common::Result<void, platform::tun::TunError>> write_packet(std::span<const std::uint8_t>) override {
    co_return common::Result<void, platform::tun::TunError>{};
  }
};

// A kernel start that hands over its adapter: the run's packet device is the kernel gateway over
// it, whose reads the enqueue task makes while the run lasts.
TEST_F(ForwardingFixture, TheKernelRoadReadsTheStartedAdapterThroughTheKernelGateway) {
  config.host_forwarding = config::HostForwarding::Kernel;
  auto adapter = std::make_shared<StartedAdapter>();
  bool released = false;
  auto in = inputs();
  in.kernel = KernelForwarding{
      .start = [&](const config::AppConfig&, common::rt::CancellationToken)
          -> asio::awaitable<common::Result<KernelStarted, VpnError>> {
        co_return KernelStarted{.lease = std::make_shared<int>(1), .device = adapter};
      },
      .release = [&](std::shared_ptr<void>) -> asio::awaitable<common::Result<void, VpnError>> {
        released = true;
        co_return common::Result<void, VpnError>{};
      }};
  auto running = spawn(start(std::move(in)));
  for (int i = 0; i < 1000 && !shown("VPN host running"); ++i) poll();
  ASSERT_TRUE(shown("VPN host running"));
  // From the host's tunnel address to a device without a lease: read, then dropped.
  std::vector<std::uint8_t> packet(28, 0);
  // A minimal IPv4 packet: version 4 with a header of five words (20 bytes), a total length of 28
  // that leaves 8 bytes for a UDP header, a time to live of 64 and protocol 17, UDP. The remaining
  // bytes, the checksum included, stay zero.
  packet[0] = 0x45, packet[3] = 28, packet[8] = 64, packet[9] = 17;
  packet[12] = 10, packet[13] = 77, packet[15] = 1, packet[16] = 10, packet[17] = 77, packet[19] = 2;
  // Queued before the notification, since a reader that woke to an empty queue would go back to
  // waiting. Two packets show that the reading goes on after a dropped one.
  adapter->queued = {packet, packet};
  adapter->readable.notify_waiters();
  for (int i = 0; i < 1000 && adapter->reads < 2; ++i) poll();
  EXPECT_EQ(adapter->reads, 2);
  token.cancel();
  auto ended = finish(running);
  EXPECT_TRUE(ended) << ended.error().text();
  EXPECT_TRUE(released);
}

TEST_F(ForwardingFixture, AStackWithoutItsRunnerIsRefusedBeforeAnyGatewayTaskStarts) {
  auto in = inputs();
  in.build = [](ipstack_bridge::stack::StackOptions options) {
    // With both protocols switched off the built stack has no runner, which start() must notice
    // before it launches the gateway.
    options.enable_tcp = false;
    options.enable_udp = false;
    return ipstack_bridge::stack::build(std::move(options));
  };
  auto running = spawn(start(std::move(in)));
  auto ended = finish(running);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "service state error: userspace TCP/IP stack runner is unavailable");
  EXPECT_TRUE(shown("Starting userspace VPN host"));
  // The refusal comes after the starting status was shown, and the transport is still stopped
  // exactly once.
  EXPECT_EQ(transport_stops, 1);
}

// The whole userspace road: the gateway runs until the run is stopped, then its tasks go with
// the gateway token and the transport stops once.
TEST_F(ForwardingFixture, TheUserspaceGatewayRunsUntilTheStopThenEverythingGoes) {
  auto running = spawn(start(inputs()));
  // Waits for the newest message, not just for one in the history, so the gateway is in its
  // running state when it is stopped.
  for (int i = 0; i < 1000 && (statuses.empty() || statuses.back() != "VPN host running"); ++i) poll();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), "VPN host running");
  token.cancel();
  auto ended = finish(running);
  EXPECT_TRUE(ended) << ended.error().text();
  EXPECT_EQ(transport_stops, 1);
  // The restart clears the stopped state left by earlier polls. The context then stops within the
  // five seconds only if every gateway task has ended.
  io.restart();
  io.run_for(5s);
  EXPECT_TRUE(io.stopped()) << "no gateway task is left";
}

}  // namespace forwarding_test
}  // namespace mesh_vpn::service::forwarding
