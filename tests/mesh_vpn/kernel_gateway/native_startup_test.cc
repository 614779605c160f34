// The native start-up's order and its ways out, with its steps replaced: the name rule after the
// preflight, the driver phase's deadline on a hand-moved clock, cancellation, a worker that
// throws, and a failed activation with and without a working release. Every way out after the
// lease exists releases it exactly once, through its watcher or by its drop.
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
#include "mesh_vpn/kernel_gateway/windows/process.h"
#include "mesh_vpn/kernel_gateway/windows/scripts.h"
#include "platform/key_store.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"
#include "support/windows_sysroot.h"

namespace kernel_gateway_native_startup_test {

namespace asio = boost::asio;
namespace windows = mesh_vpn::kernel_gateway::windows;
namespace network = windows::network;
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

namespace kernel_gateway_native_startup_test {

// The real steps through the stand-in, in a network namespace of its own: the runtime's thread
// and so the scripts it starts and the driver's thread live there.
class StartupOnTheMachine : public ::testing::Test {
 protected:
  std::optional<support::WindowsSysroot> sysroot;
  struct sigaction old_pipe {};
  std::shared_ptr<common::log::CaptureSink> capture = std::make_shared<common::log::CaptureSink>();

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the key store, the TUN and network namespaces need root";
    sysroot.emplace();
    sysroot->install_winshim();
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old_pipe);
    common::log::install(*common::log::Filter::parse("info"), {});
    common::log::add_sink(capture);
  }
  void TearDown() override {
    if (!sysroot) return;
    common::log::remove_sink(capture);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
  }

  static std::string shell(const std::string& command) { return support::run_command(command); }
  // The stand-in processes still running (between scripts: the watcher alone).
  std::vector<pid_t> stand_ins() const {
    std::vector<pid_t> found;
    const std::filesystem::path tool = std::filesystem::canonical(sysroot->powershell());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ec;
      if (std::filesystem::read_symlink(entry.path() / "exe", ec) == tool && !ec) found.push_back(std::stoi(name));
    }
    return found;
  }
  std::filesystem::path journal() const {
    return platform::key_store::state_root() / "registry/HKLM/SOFTWARE/Ostrevane/NativeForwarding";
  }
  std::size_t leases() const {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(journal(), ec); !ec && it != std::filesystem::directory_iterator(); ++it) ++n;
    return n;
  }
  std::size_t tasks() const {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(sysroot->system() / "Tasks", ec); !ec && it != std::filesystem::directory_iterator(); ++it)
      ++n;
    return n;
  }
};

// A route that overlaps the tunnel network appears after the preflight: the activation fails
// with the script's line and the start releases everything; with the watcher killed too, the
// release fails, and the error joins both texts.
TEST_F(StartupOnTheMachine, ARouteInjectedBeforeTheActivationIsReleasedWithTheScriptsLine) {
  for (const bool kill_watcher : {false, true}) {
    SCOPED_TRACE(kill_watcher ? "the watcher killed as well" : "the watcher alive");
    capture->clear();
    std::thread inside([&] {
      ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
      shell("ip link set lo up");
      const std::string ruleset_before = shell("nft -j list ruleset");
      asio::io_context io;
      auto work = asio::make_work_guard(io);
      std::thread runner([&] { io.run(); });
      mesh_vpn::config::AppConfig config;
      config.interface_name = "home";
      config.mtu = 1400;
      NativeStartup steps;
      std::string lease_id;
      steps.activate = [&](const std::string& id, std::uint32_t index) -> asio::awaitable<common::Result<void, VpnError>> {
        lease_id = id;
        (void)std::system("ip tuntap add dev f0 mode tun && ip link set f0 up && ip route add 10.77.0.0/25 dev f0");
        if (kill_watcher) {
          for (pid_t pid : stand_ins()) ::kill(pid, SIGKILL);
        }
        co_return co_await network::activate(id, index);
      };
      // (The runtime's thread is joined on every way out of the checks below.)
      struct Join {
        asio::executor_work_guard<asio::io_context::executor_type>& work;
        std::thread& runner;
        ~Join() {
          work.reset();
          if (runner.joinable()) runner.join();
        }
      } join{work, runner};
      auto started = asio::co_spawn(io, KernelGateway::start_windows(config, {}, std::move(steps)), asio::use_future);
      ASSERT_EQ(started.wait_for(60s), std::future_status::ready);
      auto result = started.get();
      (void)std::system("ip link del f0 2>/dev/null");
      ASSERT_FALSE(result) << "the activation went through";
      const std::string text = result.error().text();
      EXPECT_NE(text.find("Another route overlaps a reserved Ostrevane tunnel subnet."), std::string::npos) << text;
      if (!kill_watcher) {
        EXPECT_EQ(text.find("cleanup"), std::string::npos) << text;
        EXPECT_EQ(leases(), 0u);
        EXPECT_EQ(tasks(), 0u);
        EXPECT_EQ(shell("ip -o link show | grep -c vtl || true"), "0\n") << "the owned adapter is gone";
      } else {
        EXPECT_TRUE(text.starts_with("Windows native forwarding cleanup failed: startup failed: ")) << text;
        EXPECT_NE(text.find("; owned resource cleanup also failed: "), std::string::npos) << text;
        bool logged = false;
        for (const auto& r : capture->records()) logged = logged || r.message == "Windows native startup failed before cleanup";
        EXPECT_TRUE(logged);
        EXPECT_EQ(leases(), 1u) << "the lease stays for the next start's recovery";
        // What the next start's recovery would do once this owner ends: released by hand here.
        ASSERT_FALSE(lease_id.empty());
        windows::process::NetworkScriptRunner runner;
        auto release = windows::scripts::release(lease_id, false);
        ASSERT_TRUE(release);
        auto cleaned = asio::co_spawn(io, runner.run(*release), asio::use_future).get();
        EXPECT_TRUE(cleaned) << cleaned.error().text();
      }
      EXPECT_EQ(shell("nft -j list ruleset"), ruleset_before);
      EXPECT_EQ(leases(), 0u);
    });
    inside.join();
  }
  EXPECT_TRUE(stand_ins().empty());
}

}  // namespace kernel_gateway_native_startup_test
