/*
 * Runs the whole host against a temporary directory, a fake network lister and a real loopback
 * listener, and checks how start-up, waiting and shutdown end. The fixture builds settings and
 * options, start runs run_host on its own thread, and finish collects its result and printed
 * output. Tests steer a run through cancellation tokens, a replaceable VPN run body and scripts
 * that take the place of the administration server. The remaining tests go through run_tray_host,
 * call the status observer directly or refresh the saved home network without a running host.
 */
#include "ostrevane_host/daemon/daemon.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "common/log.h"
#include "common/result.h"
#include "mesh_vpn/status.h"
#include "ostrevane_host/loopback_http.h"
#include "ostrevane_host/setup.h"
#include "ostrevane_host/tray.h"
#include "support/fake_lister.h"
#include "support/temp_dir.h"

namespace ostrevane_host::daemon {
namespace daemon_daemon_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace log = common::log;
namespace supervisor = web_admin::supervisor;
using mesh_vpn::VpnError;
using mesh_vpn::config::HostForwarding;
using mesh_vpn::controller::RunInputs;
using namespace std::chrono_literals;

// The tests compare the complete output with these lines. Both lines mean a clean stop; the ready
// line alone means that the host became ready but then ended with an error or after a VPN failure.
constexpr std::string_view kReadyLine = "Ostrevane administration ready. Press Ctrl+C to stop.\n";
constexpr std::string_view kCleanLine = "Ostrevane host stopped cleanly.\n";

// Serves as a stop request that succeeds. The token is taken by value, so the suspended coroutine
// holds its own copy.
asio::awaitable<Outcome> once_cancelled(common::rt::CancellationToken token) {
  co_await token.cancelled();
  co_return Outcome{};
}

// A VPN run that ends only when `release` is cancelled, whatever its own token says.
mesh_vpn::controller::RunBody body_ignoring_stop(common::rt::CancellationToken release) {
  // The coroutine reads release through the closure, so the closure has to stay alive until the
  // run ends.
  return [release](RunInputs) -> asio::awaitable<common::Result<void, VpnError>> {
    co_await release.cancelled();
    co_return common::Result<void, VpnError>{};
  };
}

mesh_vpn::controller::RunBody body_failing_with(std::string text) {
  // Fails as soon as it runs. VpnError::state puts "service state error: " in front of the text,
  // which the expected messages include.
  return [text](RunInputs) -> asio::awaitable<common::Result<void, VpnError>> {
    co_return std::unexpected(VpnError::state(text));
  };
}

// An administration of the test's own: `script` runs in place of the server.
using Script = std::function<asio::awaitable<Outcome>(supervisor::StartupReply)>;
// Passes the reply on and ignores the other arguments. Neither this lambda nor the scripts given
// to it are coroutines: they hand back the awaitable of a function below, whose parameters live in
// its own frame, so the closures need not outlast it.
Administration scripted(Script script) {
  return [script](mesh_vpn::config::AppConfig, host_start::AdministrationStart, ControllerHandle,
                  std::shared_ptr<supervisor::StatusChangeNotifier>, std::shared_ptr<supervisor::AdministrationHandle>,
                  supervisor::StartupReply reply) { return script(std::move(reply)); };
}

// Scripts, each with everything it uses in its own frame.
asio::awaitable<Outcome> hold_reply_until(common::rt::CancellationToken token, supervisor::StartupReply reply) {
  // The reply stays in this frame during the wait, so the daemon sees neither an answer nor a
  // closed reply.
  co_await token.cancelled();
  (void)reply;
  co_return Outcome{};
}
asio::awaitable<Outcome> drop_reply_until(common::rt::CancellationToken token, supervisor::StartupReply reply) {
  { auto dropped = std::move(reply); }
  // The reply was destroyed at the end of the inner scope, before this wait, so the daemon sees it
  // closed while the administration is still running.
  co_await token.cancelled();
  co_return Outcome{};
}
// Ends with `outcome` while the reply is neither sent nor closed.
asio::awaitable<Outcome> end_unanswered(std::shared_ptr<std::optional<supervisor::StartupReply>> kept, Outcome outcome,
                                        supervisor::StartupReply reply) {
  // Moved into storage that the test owns, so it stays open after this frame is gone. The end of
  // the administration is then what the daemon has to notice.
  kept->emplace(std::move(reply));
  co_return outcome;
}
asio::awaitable<Outcome> reply_and_end_when(common::rt::CancellationToken token, supervisor::StartupReply reply) {
  (void)reply.send({});
  // Having reported a successful start, it keeps running until the token is cancelled and then
  // ends without an error, which the daemon must still treat as unexpected.
  co_await token.cancelled();
  co_return Outcome{};
}
asio::awaitable<Outcome> throw_unanswered(std::shared_ptr<std::optional<supervisor::StartupReply>> kept,
                                          supervisor::StartupReply reply) {
  kept->emplace(std::move(reply));
  throw std::runtime_error("administration bug");
  // Not reached, but it makes this function a coroutine. Without it the exception would leave the
  // call itself, before there was anything to await.
  co_return Outcome{};
}

// Holds the state of one host run at a time, shared between the test's thread and the host's. A
// run uses up ready_, and a cancelled stop_ stays cancelled, so a test that starts another host
// has to replace what the previous run used.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::install(*log::Filter::parse("info"), {});
    // Sinks are registered outside the fixture, so TearDown has to remove this one again or it
    // would go on collecting records from later tests.
    log::add_sink(capture_);
  }
  void TearDown() override {
    // Lets whatever still waits on never_ come to its end.
    never_.cancel();
    log::remove_sink(capture_);
  }

  // Creates the configuration, validates it and opens the listener before the host runs, so port_
  // is already known when a test sends its first request.
  host_start::HostStartSettings settings(HostForwarding forwarding = HostForwarding::Userspace) {
    auto loaded = setup::load_or_create_configuration(
        {dir_.path() / "ostrevane-host.toml", {}, forwarding, true, std::nullopt}, *lister_);
    EXPECT_TRUE(loaded) << loaded.error().full_text();
    auto checked = mesh_vpn::config::ValidatedConfig::check(std::move(loaded->config));
    EXPECT_TRUE(checked);
    const auto admin = dir_.path() / "administration";
    fs::create_directories(admin);
    // Port 0 asks the system for a free port; listen_on puts the port it got into port_.
    port_ = 0;
    auto listener = ostrevane_host_test::listen_on(port_);
    EXPECT_TRUE(listener);
    host_start::AdministrationStart start{
        admin, dns_settings::load(dir_.path()), admin, {}, {}, std::move(listener), true, lister_};
    return {std::move(*checked), std::move(loaded->signing_key), admin, std::move(start)};
  }

  // A starting point that a test adjusts for its purpose. The 20 s deadlines are far above what a
  // passing run needs, so a test about a deadline sets its own short one: 200 ms for start-up or
  // 300 ms for stopping.
  DaemonOptions options(mesh_vpn::controller::RunBody body = host_vpn_run) {
    DaemonOptions o;
    o.controller.body = std::move(body);
    // The run around the host does not look at this machine's network: it finds no resolvers.
    o.run_preflight = [](const mesh_vpn::config::HostHomePolicy&, std::shared_ptr<mesh_vpn::admission::AdmissionState>,
                         std::shared_ptr<mesh_vpn::status::VpnRuntimeState>)
        -> boost::asio::awaitable<common::Result<std::vector<common::ip_network::IpAddress>, mesh_vpn::VpnError>> {
      co_return std::vector<common::ip_network::IpAddress>{};
    };
    o.controller.shards = 2;
    o.controller.shutdown_grace = 2s;
    // The sweep at creation looks in here, never in the Downloads of the user running the tests.
    o.controller.download_folder = dir_.path() / "downloads";
    o.startup_deadline = 20s;
    o.stop_deadline = 20s;
    return o;
  }

  // A stop source that completes once `stop_` is cancelled and keeps a look at the controller.
  StopSource stop_source() {
    return [this](ControllerHandle handle) {
      controller_ = handle;
      return once_cancelled(stop_);
    };
  }

  // Runs the daemon on a thread of its own and captures its standard output.
  void start(host_start::HostStartSettings s, DaemonOptions o, StopSource source = {}) {
    // Capturing starts before the thread does, so no early line is missed. GoogleTest allows one
    // capture of standard output at a time, so finish has to collect this one before the next
    // start.
    testing::internal::CaptureStdout();
    capturing_ = true;
    if (!source) source = stop_source();
    // The async policy forces a thread of its own; a deferred call would not begin until finish
    // asked for the result. The lambda is mutable so that the captured settings and options can be
    // moved out.
    ended_ = std::async(std::launch::async, [this, s = std::move(s), o = std::move(o), source]() mutable {
      return run_host(std::move(s), source, [this] {
        // Counted before the promise is set, because a second set_value throws. That exception is
        // swallowed, and a repeated call shows up in this counter instead.
        ++readiness_calls_;
        try {
          ready_.set_value();
        } catch (const std::future_error&) {
        }
      }, std::move(o));
    });
  }
  // A promise gives out its future once, so this can be called once per run, and again only after
  // ready_ has been replaced.
  bool wait_ready() { return ready_.get_future().wait_for(20s) == std::future_status::ready; }
  // The daemon's result and what it wrote to standard output.
  std::pair<Outcome, std::string> finish() {
    // The 30 s lie beyond the host's own 20 s deadlines, so a run that is stuck in one of those
    // phases reports its own error first.
    EXPECT_EQ(ended_.wait_for(30s), std::future_status::ready);
    auto result = ended_.get();
    capturing_ = false;
    return {std::move(result), testing::internal::GetCapturedStdout()};
  }
  // Finds records by their complete message; details such as the error are separate fields of the
  // record. The records are copied, so they remain usable after the sink is cleared.
  std::vector<log::CaptureSink::Record> events(std::string_view message) const {
    std::vector<log::CaptureSink::Record> out;
    for (auto& r : capture_->records()) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }
  bool wait_for_phase(mesh_vpn::status::Phase phase) {
    // Polls for up to 2000 × 5 ms, about ten seconds. lock gives null until the stop source has
    // stored the controller and again after its release; both count as not there yet.
    for (int i = 0; i < 2000; ++i) {
      if (auto c = controller_.lock(); c && c->status_snapshot().phase == phase) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  support::TempDir dir_;
  // Shared with the administration settings, so a change a test makes here after settings() still
  // reaches the host.
  std::shared_ptr<support::FakeLister> lister_ = std::make_shared<support::FakeLister>(support::home_lister());
  std::uint16_t port_ = 0;
  common::rt::CancellationToken stop_;
  common::rt::CancellationToken never_;  // cancelled when the test ends
  // Weak, so that watching the controller does not keep it alive; one test checks that it has
  // expired when the daemon returns.
  std::weak_ptr<mesh_vpn::controller::VpnController> controller_;
  std::promise<void> ready_;
  // Atomic because the host's thread counts while the test's thread reads.
  std::atomic<int> readiness_calls_{0};
  std::future<Outcome> ended_;
  bool capturing_ = false;
  std::shared_ptr<log::CaptureSink> capture_ = std::make_shared<log::CaptureSink>();
};

TEST_F(DaemonTest, ServesThePageUntilStoppedThenStopsCleanlyAndFreesThePort) {
  start(settings(), options());
  ASSERT_TRUE(wait_ready());
  auto page = ostrevane_host_test::http_get(port_);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.head.find("Content-Type: text/html; charset=utf-8"), std::string::npos) << page.head;
  EXPECT_NE(page.body.find("<title>Your Home Host · Ostrevane</title>"), std::string::npos) << page.body;
  // The trailing slash makes this a path the server does not know, which gives 404; a known path
  // with a method it does not take gives 405.
  EXPECT_EQ(ostrevane_host_test::http_get(port_, "/api/status/").status, 404);
  EXPECT_EQ(ostrevane_host_test::http_get(port_, "/", "POST").status, 405);
  auto head = ostrevane_host_test::http_get(port_, "/", "HEAD");
  // HEAD must answer with the status of GET but without a body.
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  ASSERT_TRUE(wait_for_phase(mesh_vpn::status::kStarting));  // the stand-in run is going

  stop_.cancel();
  auto [result, out] = finish();
  ASSERT_TRUE(result) << result.error().full_text();
  EXPECT_EQ(out, std::string(kReadyLine) + std::string(kCleanLine));
  EXPECT_EQ(readiness_calls_.load(), 1);
  EXPECT_TRUE(controller_.expired()) << "the daemon releases the controller before it returns";
  EXPECT_TRUE(ostrevane_host_test::port_free(port_));
  EXPECT_TRUE(events("Ostrevane host startup failed; its administration page stays available").empty());
  // What the console shows is in the log too, once.
  for (auto line : {kReadyLine, kCleanLine}) {
    // line is a copy of the view, so the constant keeps its line break; the log record is expected
    // without one.
    line.remove_suffix(1);  // the line break
    auto logged = events(line);
    ASSERT_EQ(logged.size(), 1u) << line;
    EXPECT_EQ(logged[0].level, log::Level::Info);
    EXPECT_EQ(logged[0].target, "ostrevane_host::daemon");
  }
}

TEST_F(DaemonTest, AStopAskedDuringStartUpStopsTheHostOnceItIsReady) {
  // Cancelled before the host exists. The token remembers it, so the stop request completes as
  // soon as it is awaited, yet the host still has to report ready once before it stops.
  stop_.cancel();
  start(settings(), options());
  auto [result, out] = finish();
  ASSERT_TRUE(result) << result.error().full_text();
  EXPECT_EQ(readiness_calls_.load(), 1);
  EXPECT_EQ(out, std::string(kReadyLine) + std::string(kCleanLine));
  EXPECT_TRUE(ostrevane_host_test::port_free(port_));
}

TEST_F(DaemonTest, AnAdministrationThatNeverRepliesEndsTheHostAtItsDeadline) {
  auto o = options();
  o.startup_deadline = 200ms;
  // The reply is held open and the script does not end, so the deadline is the one thing left that
  // can end the start-up.
  o.administration = scripted([never = never_](auto reply) { return hold_reply_until(never, std::move(reply)); });
  start(settings(), std::move(o));
  auto [result, out] = finish();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full_text(), "browser administration startup exceeded its deadline");
  EXPECT_EQ(out, "");
  EXPECT_EQ(readiness_calls_.load(), 0);
}

TEST_F(DaemonTest, StartUpEndsWhenTheAdministrationGoesBeforeReplying) {
  struct Case {
    const char* name;
    bool drop_reply;
    Outcome outcome;
    std::string expected;
  };
  // The first row closes the reply while the administration keeps running; the other two end the
  // administration while the reply is still open. An error from the administration is passed on
  // unchanged, and an end without one gets a message of its own.
  const Case cases[] = {
      {"reply dropped", true, Outcome{}, "browser administration did not start"},
      {"completed", false, Outcome{}, "browser administration ended during startup"},
      {"failed", false, std::unexpected(common::Error("browser administration server stopped")),
       "browser administration server stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto kept = std::make_shared<std::optional<supervisor::StartupReply>>();
    auto o = options();
    // c can be captured by reference because finish waits for the run within the same loop pass.
    o.administration = scripted([&c, kept, never = never_](auto reply) {
      return c.drop_reply ? drop_reply_until(never, std::move(reply)) : end_unanswered(kept, c.outcome, std::move(reply));
    });
    ready_ = {};
    start(settings(), std::move(o));
    auto [result, out] = finish();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full_text(), c.expected);
    EXPECT_EQ(out, "");
  }
  EXPECT_EQ(readiness_calls_.load(), 0);
}

TEST_F(DaemonTest, ARefusedVpnStartIsLoggedOnceAndThePageKeepsAnswering) {
  start(settings(), options(nullptr));  // a controller without a run body refuses every start
  ASSERT_TRUE(wait_ready());
  // Looked up right after readiness, without polling: the refusal has to be in the log before the
  // host reports ready.
  auto refused = events("Ostrevane host startup failed; its administration page stays available");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].level, log::Level::Error);
  EXPECT_EQ(refused[0].target, "ostrevane_host::daemon");
  ASSERT_NE(refused[0].field("error"), nullptr);
  EXPECT_EQ(*refused[0].field("error"), "service state error: backend runtime is unavailable");
  EXPECT_EQ(ostrevane_host_test::http_get(port_).status, 200);
  EXPECT_EQ(ostrevane_host_test::http_get(port_).status, 200);

  stop_.cancel();
  auto [result, out] = finish();
  ASSERT_TRUE(result) << result.error().full_text();
  EXPECT_EQ(out, std::string(kReadyLine) + std::string(kCleanLine));
  // Counted again after the stop, because shutting down must not log the refusal a second time.
  EXPECT_EQ(events("Ostrevane host startup failed; its administration page stays available").size(), 1u);
}

TEST_F(DaemonTest, AVpnRunThatIgnoresStopEndsTheHostAtTheStopDeadline) {
  auto o = options(body_ignoring_stop(never_));
  o.stop_deadline = 300ms;
  start(settings(), std::move(o));
  ASSERT_TRUE(wait_ready());
  // Taken before the cancel, so the measured time includes the whole deadline and cannot come out
  // below 300 ms.
  const auto asked = std::chrono::steady_clock::now();
  stop_.cancel();
  auto [result, out] = finish();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full_text(), "host shutdown exceeded its deadline");
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 300ms);
  EXPECT_EQ(out, kReadyLine);
  EXPECT_FALSE(ostrevane_host_test::http_get(port_).status) << "the administration went with the daemon";
}

TEST_F(DaemonTest, AFailedVpnRunIsAWarningOrWithKernelForwardingANetworkRecoveryError) {
  for (auto forwarding : {HostForwarding::Userspace, HostForwarding::Kernel}) {
    SCOPED_TRACE(forwarding == HostForwarding::Kernel ? "kernel" : "userspace");
    // Both rounds share one fixture, so everything the first used is renewed: the promise, the
    // counter, the captured records and the token, which would otherwise stop the second host at
    // once.
    ready_ = {};
    readiness_calls_ = 0;
    capture_->clear();
    stop_ = {};
    start(settings(forwarding), options(body_failing_with("the relay refused this host")));
    ASSERT_TRUE(wait_ready());
    // The failure has to be recorded before the stop is asked for; an earlier stop could end the
    // run first and there would be nothing to report.
    ASSERT_TRUE(wait_for_phase(mesh_vpn::status::kError));
    stop_.cancel();
    auto [result, out] = finish();
    const std::string message = "service state error: the relay refused this host";
    auto warned = events("Ostrevane quit after a VPN failure");
    // The same failure ends differently: with kernel forwarding it becomes the daemon's result and
    // no warning is logged, while with userspace forwarding the daemon succeeds and leaves a
    // warning.
    if (forwarding == HostForwarding::Kernel) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().full_text(), "Ostrevane network recovery needs attention: " + message);
      EXPECT_TRUE(warned.empty());
    } else {
      ASSERT_TRUE(result) << result.error().full_text();
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_EQ(warned[0].level, log::Level::Warn);
      ASSERT_NE(warned[0].field("message"), nullptr);
      EXPECT_EQ(*warned[0].field("message"), message);
    }
    // The clean line is missing in both rounds, even in the one whose result is a success.
    EXPECT_EQ(out, kReadyLine);
  }
}

TEST_F(DaemonTest, TheWaitEndsWithAFailedStopRequestOrAnAdministrationThatEnded) {
  // A stop request that fails ends the host at once with its error.
  start(settings(), options(), [](ControllerHandle) -> StopRequest {
    co_return std::unexpected(common::Error("cannot wait for Ctrl+C"));
  });
  auto [stopped, stopped_out] = finish();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().full_text(), "cannot wait for Ctrl+C");
  // The ready line shows that the failed request was noticed after start-up, not during it.
  EXPECT_EQ(stopped_out, kReadyLine);

  // An administration that completes while the host is ready asks the VPN to stop.
  ready_ = {};
  common::rt::CancellationToken release;
  auto o = options();
  o.administration = scripted([release](auto reply) { return reply_and_end_when(release, std::move(reply)); });
  start(settings(), std::move(o));
  ASSERT_TRUE(wait_ready());
  // The administration is released only once the VPN run is going, so its end meets a run that has
  // to be stopped.
  ASSERT_TRUE(wait_for_phase(mesh_vpn::status::kStarting));
  release.cancel();
  auto [ended, ended_out] = finish();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().full_text(), "browser administration ended unexpectedly");
  EXPECT_EQ(ended_out, kReadyLine);
  // The stop that follows the administration's end must not be logged as a failure of the VPN.
  EXPECT_TRUE(events("VPN failed").empty());
}

TEST_F(DaemonTest, AHostThreadThatThrowsIsAPanickedHostTask) {
  auto o = options();
  auto kept = std::make_shared<std::optional<supervisor::StartupReply>>();
  o.administration = scripted([kept](auto reply) { return throw_unanswered(kept, std::move(reply)); });
  testing::internal::CaptureStdout();
  // The exception is thrown on the host's thread and has to come back as an error value with a
  // fixed text; the message of the exception itself does not appear in it.
  auto ended = tray::run_tray_host(settings(), dir_.path() / "ostrevane-host.toml", std::move(o));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().full_text(), "the Ostrevane host task panicked");
}

TEST_F(DaemonTest, AHostThatEndsByItselfEndsTheTraysLoopWithItsResult) {
  // The administration ends as soon as it has replied: the host ends without a stop request.
  common::rt::CancellationToken release;
  // Cancelled in advance, so the script ends right after its reply and no stop request is needed.
  release.cancel();
  auto o = options();
  o.administration = scripted([release](auto reply) { return reply_and_end_when(release, std::move(reply)); });
  testing::internal::CaptureStdout();
  auto ended = tray::run_tray_host(settings(), dir_.path() / "ostrevane-host.toml", std::move(o));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kReadyLine);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().full_text(), "browser administration ended unexpectedly");
}

TEST(StatusObserver, ABurstOfChangesLeavesOneNotificationAndWakesEveryWaiter) {
  auto [events, received] = event_channel::channel();
  auto notifier = std::make_shared<supervisor::StatusChangeNotifier>();
  // Both waiters exist before the first change, so each must be woken by the burst.
  auto first = notifier->waiter();
  auto second = notifier->waiter();
  auto observer = status_observer(events, notifier);
  // Two threads report 50 changes each, so the merging has to hold under concurrent calls too. The
  // join makes sure that all 100 are in before the channel is read.
  std::thread other([&] {
    for (int i = 0; i < 50; ++i) observer();
  });
  for (int i = 0; i < 50; ++i) observer();
  other.join();
  EXPECT_TRUE(first.notified());
  EXPECT_TRUE(second.notified());
  auto taken = received.try_receive();
  ASSERT_TRUE(taken);
  EXPECT_TRUE(std::holds_alternative<host_run::StatusChanged>(*taken));
  // The 100 changes left a single entry, because a further one is not queued while the first has
  // not been taken.
  EXPECT_FALSE(received.try_receive());
  // Once taken, the next change is reported again.
  observer();
  taken = received.try_receive();
  ASSERT_TRUE(taken);
  EXPECT_TRUE(std::holds_alternative<host_run::StatusChanged>(*taken));
  // The observer's end is reported once its last copy goes.
  { auto gone = std::move(observer); }
  // The thread above captured observer by reference, so the moved object was the last copy.
  taken = received.try_receive();
  ASSERT_TRUE(taken);
  EXPECT_TRUE(std::holds_alternative<host_run::NotificationsEnded>(*taken));
}

TEST(StatusObserver, WithTheHostRunGoneItDropsTheChangeAndStillWakes) {
  auto notifier = std::make_shared<supervisor::StatusChangeNotifier>();
  auto observer = [&] {
    auto [events, received] = event_channel::channel();
    // received is destroyed on return while the observer still holds events, which gives an
    // observer whose channel has no reader.
    return status_observer(events, notifier);
  }();
  auto waiter = notifier->waiter();
  observer();
  EXPECT_TRUE(waiter.notified());
}

TEST_F(DaemonTest, AHomeNetworkThatCannotBeDetectedAtStartIsAWarningAndTheHostStillStarts) {
  // settings goes first, while the lister still works, because loading or creating the
  // configuration is given the same lister.
  auto s = settings();
  lister_->adapter_failure = common::Error("netlink is unavailable");
  start(std::move(s), options());
  ASSERT_TRUE(wait_ready());
  EXPECT_EQ(ostrevane_host_test::http_get(port_).status, 200) << "the host is up";
  stop_.cancel();
  auto [result, out] = finish();
  ASSERT_TRUE(result) << result.error().full_text();
  auto warned = events("Ostrevane could not refresh its saved home network before startup");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  ASSERT_NE(warned[0].field("error"), nullptr);
  // Searched for and not compared as a whole, so the field may put more context around the cause.
  EXPECT_NE(warned[0].field("error")->find("netlink is unavailable"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_.path() / "dns.toml")) << "nothing saved";
}

TEST_F(DaemonTest, TheStartTimeRefreshWritesDnsTomlOnlyWhenTheHomeNetworkChanged) {
  auto s = settings();
  // A reference into s: the refresh changes the configuration in place, and the checks below see
  // it through this name.
  auto& configuration = s.configuration;
  const auto store = dns_settings::load(dir_.path());
  const auto dns = dir_.path() / "dns.toml";
  ASSERT_TRUE(dns_settings::save_dns_settings(store, *configuration, "Lake House"));
  struct stat before {};
  ASSERT_EQ(::stat(dns.c_str(), &before), 0);
  std::this_thread::sleep_for(20ms);  // a rewrite would show a later modification time

  ASSERT_TRUE(refresh_saved_home_network(configuration, store, *lister_));
  struct stat unchanged {};
  ASSERT_EQ(::stat(dns.c_str(), &unchanged), 0);
  // A file replaced by renaming would have another inode, and one rewritten in place another
  // modification time, so the two together show that nothing was written.
  EXPECT_EQ(unchanged.st_ino, before.st_ino);
  EXPECT_EQ(unchanged.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(unchanged.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // A failure changes nothing at all.
  const auto saved = configuration->home_host;
  lister_->adapter_failure = common::Error("netlink is unavailable");
  EXPECT_FALSE(refresh_saved_home_network(configuration, store, *lister_));
  // saved is a copy taken before the failed refresh, so this would catch a partial update.
  EXPECT_EQ(configuration->home_host, saved);
  lister_->adapter_failure.reset();

  // A second network on the interface: saved (the host name kept) and applied.
  lister_->adapters[0].addresses.push_back({support::raw_address("192.168.7.20"), 24});
  ASSERT_TRUE(refresh_saved_home_network(configuration, store, *lister_));
  ASSERT_TRUE(configuration->home_host);
  EXPECT_EQ(configuration->home_host->approved_networks.size(), 2u);
  // One refresh that changes something raises the generation by exactly one, although the networks
  // and the file are both updated.
  EXPECT_EQ(configuration->home_host->generation, saved->generation + 1);
  auto name = dns_settings::read_private_toml(store);
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "Lake House");
  // The home host is cleared in a copy before loading, so the networks compared below can only
  // have come from dns.toml and not from memory.
  auto reread = *configuration;
  reread.home_host.reset();
  ASSERT_TRUE(dns_settings::load_dns_settings(store, reread));
  ASSERT_TRUE(reread.home_host);
  EXPECT_EQ(reread.home_host->approved_networks, configuration->home_host->approved_networks)
      << "dns.toml holds the refreshed network";
}

}  // namespace daemon_daemon_test
}  // namespace ostrevane_host::daemon
