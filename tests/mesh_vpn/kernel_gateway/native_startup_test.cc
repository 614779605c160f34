// The native start-up's order and its ways out, with its steps replaced: the name rule after the
// preflight, the driver phase's deadline on a hand-moved clock, cancellation, a worker that
// throws, and a failed activation with and without a working release. Every way out after the
// lease exists releases it exactly once, through its watcher or by its drop.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/log.h"
#include "mesh_vpn/kernel_gateway/gateway.h"
#include "mesh_vpn/kernel_gateway/windows/windows.h"
#include "support/test_clock.h"

namespace kernel_gateway_native_startup_test {

namespace asio = boost::asio;
namespace network = mesh_vpn::kernel_gateway::windows::network;
using mesh_vpn::VpnError;
using mesh_vpn::kernel_gateway::KernelGateway;
using mesh_vpn::kernel_gateway::NativeStartup;
using mesh_vpn::kernel_gateway::NativeTunnel;
using NativeResult = common::Result<NativeTunnel, VpnError>;
using namespace std::chrono_literals;

constexpr std::string_view kCancelled =
    "Windows native forwarding cleanup failed: native driver startup was cancelled; its owned worker retains cleanup until "
    "the Windows operation completes";
constexpr std::string_view kDeadline =
    "Windows native forwarding cleanup failed: native driver startup exceeded its deadline; its owned worker retains "
    "cleanup until the Windows operation completes";
const std::string kBadName = "Windows native host forwarding is unavailable: native tunnel name must use at most 15 ASCII "
                             "letters, digits, '-' or '_'; select host_forwarding = \"userspace\"";

// A watcher that counts its releases; its release fails with `failure` when set.
struct Releases {
  std::atomic<int> waits{0};
  std::atomic<int> terminations{0};
  std::optional<std::string> failure;
};
class CountingWatcher final : public network::CleanupWatcher {
 public:
  explicit CountingWatcher(std::shared_ptr<Releases> r) : r_(std::move(r)) {}
  asio::awaitable<common::Result<void, VpnError>> wait() override {
    ++r_->waits;
    if (r_->failure) co_return std::unexpected(mesh_vpn::kernel_gateway::windows::windows_unavailable(*r_->failure));
    co_return common::Result<void, VpnError>{};
  }
  common::Result<void, VpnError> terminate() override {
    ++r_->terminations;
    return {};
  }

 private:
  std::shared_ptr<Releases> r_;
};

// The runtime: one thread running an io_context until the fixture goes; the steps recorded.
struct Startup : ::testing::Test {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread runner{[this] { io.run(); }};
  std::shared_ptr<Releases> releases = std::make_shared<Releases>();
  std::shared_ptr<support::TestClock> clock = std::make_shared<support::TestClock>();
  mesh_vpn::config::AppConfig config;
  std::vector<std::string> steps_run;
  std::mutex steps_mutex;
  std::shared_ptr<common::log::CaptureSink> capture = std::make_shared<common::log::CaptureSink>();

  Startup() {
    config.interface_name = "home";
    common::log::install(*common::log::Filter::parse("info"), {});
    common::log::add_sink(capture);
  }
  ~Startup() override {
    common::log::remove_sink(capture);
    work.reset();
    runner.join();
  }
  void record(std::string step) {
    std::lock_guard lock(steps_mutex);
    steps_run.push_back(std::move(step));
  }

  // Every step a stand-in that succeeds; the driver hands the lease back with an adapter of index 7.
  NativeStartup steps() {
    NativeStartup s;
    s.clock = clock;
    s.preflight = [this](std::string_view name) -> asio::awaitable<common::Result<void, VpnError>> {
      record("preflight " + std::string(name));
      co_return common::Result<void, VpnError>{};
    };
    s.acquire = [this](std::string_view name) -> asio::awaitable<common::Result<network::ForwardingLease, VpnError>> {
      record("acquire");
      co_return network::ForwardingLease(std::make_unique<CountingWatcher>(releases), "3f2a9c4e-1b7d-4e8a-9c0f-5d6e7a8b9c01",
                                         std::string(name) + "-3f2a9c4e-1b7d-4e8a-9c0f-5d6e7a8b9c01", io.get_executor());
    };
    s.driver = [this](network::ForwardingLease lease, const mesh_vpn::config::AppConfig&, const common::rt::CancellationToken&,
                      const asio::any_io_executor&) -> NativeResult {
      record("driver");
      return NativeTunnel{.tunnel = {.name = lease.adapter_name, .interface_index = 7, .device = nullptr}, .lease = std::move(lease)};
    };
    s.activate = [this](const std::string&, std::uint32_t index) -> asio::awaitable<common::Result<void, VpnError>> {
      record("activate " + std::to_string(index));
      co_return common::Result<void, VpnError>{};
    };
    return s;
  }

  std::future<NativeResult> start(NativeStartup s, common::rt::CancellationToken token = {}) {
    return asio::co_spawn(io, KernelGateway::start_windows(config, std::move(token), std::move(s)), asio::use_future);
  }
  static NativeResult get(std::future<NativeResult>& f) {
    if (f.wait_for(20s) != std::future_status::ready) return std::unexpected(VpnError::state("the start did not end"));
    return f.get();
  }
  // Waits until the lease has been released `n` times (a drop releases on the runtime).
  bool released(int n) const {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      if (releases->waits.load() >= n) return releases->waits.load() == n;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  std::size_t logged(common::log::Level level, std::string_view message) const {
    std::size_t n = 0;
    for (const auto& r : capture->records()) n += r.level == level && r.message == message;
    return n;
  }
};

TEST_F(Startup, TheTunnelNameRuleComesAfterThePreflightAndBeforeTheLease) {
  const struct {
    std::string name;
    bool passes;
  } rows[] = {
      {"", false},
      {"abcdefghijklmnop", false},  // 16 bytes
      {"home tunnel", false},
      {"h\xC3\xA9me", false},       // a letter outside ASCII
      {"Ab-9_cdefghijkl", true},    // 15: letters, digits, '-' and '_'
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    steps_run.clear();
    releases->waits = 0;
    config.interface_name = row.name;
    auto started = start(steps());
    auto result = get(started);
    if (row.passes) {
      ASSERT_TRUE(result) << result.error().text();
      EXPECT_EQ(result->tunnel.interface_index, 7u);
      EXPECT_EQ(steps_run, (std::vector<std::string>{"preflight " + row.name, "acquire", "driver", "activate 7"}));
      EXPECT_EQ(releases->waits.load(), 0) << "a started tunnel keeps its lease";
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), kBadName);
      EXPECT_EQ(steps_run, (std::vector<std::string>{"preflight " + row.name})) << "no lease was taken";
    }
  }
  EXPECT_EQ(logged(common::log::Level::Info, "Windows TUN host access ready; LAN and Internet traffic use userspace forwarding"), 1u);
  for (const auto& r : capture->records()) {
    if (r.message != "Windows TUN host access ready; LAN and Internet traffic use userspace forwarding") continue;
    ASSERT_NE(r.field("interface"), nullptr);
    EXPECT_EQ(*r.field("interface"), "Ab-9_cdefghijkl-3f2a9c4e-1b7d-4e8a-9c0f-5d6e7a8b9c01");
  }
}

// A failing preflight is the start's error as it is, and nothing else runs.
TEST_F(Startup, APreflightRefusalIsReturnedUnchanged) {
  auto s = steps();
  s.preflight = [](std::string_view) -> asio::awaitable<common::Result<void, VpnError>> {
    co_return std::unexpected(mesh_vpn::kernel_gateway::windows::windows_unavailable(
        "native lease owner liveness: Another live Ostrevane process owns native forwarding."));
  };
  auto started = start(std::move(s));
  auto result = get(started);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text().find("Another live Ostrevane process owns native forwarding."), std::string::npos);
  EXPECT_TRUE(steps_run.empty());
}

// The driver phase that outlives its deadline or the run, or throws: the start ends at once with
// the cleanup failure, and the worker's late result is dropped with its lease, which releases it.
TEST_F(Startup, ADriverPhaseThatIsLateCancelledOrThrowsEndsTheStartAndItsLeaseIsReleasedOnce) {
  enum class Way { Deadline, Cancelled, Throws };
  const struct {
    const char* what;
    Way way;
    std::string expected;
  } rows[] = {
      {"121 s", Way::Deadline, std::string(kDeadline)},
      {"the run cancelled", Way::Cancelled, std::string(kCancelled)},
      {"the worker throws", Way::Throws, "Windows native forwarding cleanup failed: native driver worker failed: boom"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    releases->waits = 0;
    steps_run.clear();
    std::promise<void> finish;
    auto finished = finish.get_future().share();
    auto s = steps();
    const auto inner = s.driver;
    const Way way = row.way;
    s.driver = [inner, finished, way](network::ForwardingLease lease, const mesh_vpn::config::AppConfig& c,
                                      const common::rt::CancellationToken& t, const asio::any_io_executor& e) -> NativeResult {
      if (way == Way::Throws) throw std::runtime_error("boom");
      finished.wait();
      return inner(std::move(lease), c, t, e);  // a late success
    };
    common::rt::CancellationToken token;
    const auto due = clock->now() + 120s;
    auto started = start(std::move(s), token);
    if (row.way == Way::Deadline) {
      ASSERT_TRUE(clock->wait_for_sleeper(due)) << "the start waits on its deadline";
      clock->advance(119s);
      EXPECT_NE(started.wait_for(50ms), std::future_status::ready) << "not before 120 s";
      clock->advance(2s);
    } else if (row.way == Way::Cancelled) {
      ASSERT_TRUE(clock->wait_for_sleeper(due));
      token.cancel();
    }
    auto result = get(started);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), row.expected);
    if (row.way != Way::Throws) {
      EXPECT_EQ(releases->waits.load(), 0) << "the worker still owns the lease";
    }
    finish.set_value();
    EXPECT_TRUE(released(1)) << "released once, by the drop of the late result";
    EXPECT_EQ(std::count(steps_run.begin(), steps_run.end(), "driver"), row.way == Way::Throws ? 0 : 1);
    EXPECT_EQ(std::count_if(steps_run.begin(), steps_run.end(), [](const std::string& s) { return s.starts_with("activate"); }), 0);
  }
}

// A failed activation releases the lease through its watcher: the activation's error when that
// works; with the release failing too, one ERROR and the cleanup failure joining both texts.
TEST_F(Startup, AFailedActivationIsReleasedAndAFailedReleaseJoinsBothTexts) {
  const std::string overlap =
      "reserved TUN subnet collision check: Another route overlaps a reserved Ostrevane tunnel subnet.";
  for (const bool release_fails : {false, true}) {
    SCOPED_TRACE(release_fails ? "the release fails" : "the release works");
    releases->waits = 0;
    releases->terminations = 0;
    if (release_fails) releases->failure = "watcher gone";
    capture->clear();
    auto s = steps();
    s.activate = [&](const std::string&, std::uint32_t) -> asio::awaitable<common::Result<void, VpnError>> {
      co_return std::unexpected(mesh_vpn::kernel_gateway::windows::windows_unavailable(overlap));
    };
    auto started = start(std::move(s));
    auto result = get(started);
    ASSERT_FALSE(result);
    const std::string activation = mesh_vpn::kernel_gateway::windows::windows_unavailable(overlap).text();
    if (!release_fails) {
      EXPECT_EQ(result.error().text(), activation);
      EXPECT_EQ(logged(common::log::Level::Error, "Windows native startup failed before cleanup"), 0u);
    } else {
      EXPECT_EQ(result.error().text(), "Windows native forwarding cleanup failed: startup failed: " + activation +
                                           "; owned resource cleanup also failed: " +
                                           mesh_vpn::kernel_gateway::windows::windows_unavailable("watcher gone").text());
      EXPECT_EQ(logged(common::log::Level::Error, "Windows native startup failed before cleanup"), 1u);
      EXPECT_EQ(releases->terminations.load(), 1) << "a watcher that failed its release is ended";
    }
    EXPECT_EQ(releases->waits.load(), 1) << "released once, and not again by the drop";
  }
}

// The driver phase itself with a cancelled run: it touches nothing and releases the lease
// through the watcher while its thread waits on the runtime.
TEST_F(Startup, TheDriverPhaseOfACancelledRunReleasesItsLeaseBeforeItStages) {
  common::rt::CancellationToken token;
  token.cancel();
  network::ForwardingLease lease(std::make_unique<CountingWatcher>(releases), "3f2a9c4e-1b7d-4e8a-9c0f-5d6e7a8b9c01",
                                 "home-3f2a9c4e-1b7d-4e8a-9c0f-5d6e7a8b9c01", io.get_executor());
  auto result = KernelGateway::run_native_startup(std::move(lease), config, token, io.get_executor());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "Windows native host forwarding is unavailable: native startup cancelled; select host_forwarding = \"userspace\"");
  EXPECT_TRUE(released(1));
}

}  // namespace kernel_gateway_native_startup_test
