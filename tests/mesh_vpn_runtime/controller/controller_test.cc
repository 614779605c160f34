/*
 * Drives VpnController with scripted run bodies and checks what a caller can observe: refusals,
 * status snapshots, the controller's log events, the attached home runtime and the time
 * destruction takes. A typical test fills a Script, passes it inside Options to
 * VpnController::create, starts a checked config, stops the run if the case asks for it, and polls
 * until the controller is idle before it reads the final status. The Script is shared with the
 * runtime's threads, so its plain fields are set before the start and later contact goes through
 * its atomic, promise and token.
 */
#include "mesh_vpn/controller/controller.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "common/log.h"
#include "common/result.h"
#include "mesh_vpn/admission/password_access.h"
#include "mesh_vpn/home_runtime/home_runtime.h"
#include "mesh_vpn/storage/home_settings.h"
#include "mesh_vpn/storage/identity.h"
#include "mesh_vpn/wire/home_host_address.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "support/temp_dir.h"

namespace controller_controller_test {
namespace asio = boost::asio;
namespace log = common::log;
using mesh_vpn::KernelForwardingError;
using mesh_vpn::VpnError;
using mesh_vpn::config::AppConfig;
using mesh_vpn::controller::RunInputs;
using mesh_vpn::controller::VpnController;
namespace status = mesh_vpn::status;
using namespace std::chrono_literals;
using Outcome = common::Result<void, VpnError>;

// Callers pass only configs that validate: the EXPECT reports a failure but does not leave the
// function, and the dereference needs a value. The one test with an invalid config calls check
// itself.
mesh_vpn::config::ValidatedConfig checked(AppConfig config) {
  auto valid = mesh_vpn::config::ValidatedConfig::check(std::move(config));
  EXPECT_TRUE(valid) << valid.error().text();
  return *valid;
}

// The default config alone does not validate, as RefusalsLeaveTheStatusAlone shows. This adds a
// gateway identity, taken from a freshly generated key pair, and a home client section.
AppConfig client_config() {
  auto config = AppConfig::default_config();
  config.gateway_identity = relay_lib::crypto::asymmetric::generate_signing_key().second.text();
  config.home_client.emplace();
  return config;
}

// A scripted run body: records its thread's name, waits for its stop when asked to, then ends
// with the scripted outcome.
struct Script {
  // True by default, so a started run stays up until its token is cancelled.
  bool wait_for_stop = true;
  bool hold_after_stop = false;  // then the body ends only once `release` is cancelled
  // Cancelled by the test and not by the controller, which lets a test hold a run in its stopping
  // state for as long as it needs.
  common::rt::CancellationToken release;
  // Left alone it is a success.
  Outcome outcome;
  std::promise<std::string> thread_name;
  // Set by the first body that runs; a test also polls it before a stop that must not come ahead
  // of the body.
  std::atomic<bool> started{false};
};

// The body is a coroutine that reads `script` through the lambda's capture, so the lambda object
// has to stay alive until the body has ended. The capture is a shared owner, so the Script itself
// may outlive the test's own pointer.
VpnController::Options scripted(std::shared_ptr<Script> script) {
  return {.body = [script](RunInputs inputs) -> asio::awaitable<Outcome> {
            // Linux thread names have at most 15 characters and a terminator, so 16 bytes hold any
            // of them.
            char name[16] = {};
            ::pthread_getname_np(::pthread_self(), name, sizeof name);
            // exchange returns the former value: the first run gets false and sets the promise, a
            // later run on the same script gets true and skips it. A promise takes one value only,
            // and a second set_value would throw.
            if (!script->started.exchange(true)) script->thread_name.set_value(name);
            // The stop is awaited before `release`, so a held script behaves like a run that has
            // seen its stop and is still cleaning up.
            if (script->wait_for_stop) co_await inputs.token.cancelled();
            if (script->hold_after_stop) co_await script->release.cancelled();
            co_return script->outcome;
          },
          .shards = 2,
          .download_folder = support::test_downloads()};
}

// Polls 5,000 times with sleeps of 1 ms, so it gives up after 5 s at the earliest and returns
// false, which callers assert on. It is needed because stop returns while the run may still be
// ending, and the final status is there only after that.
bool wait_until_idle(VpnController& c) {
  for (int i = 0; i < 5000; ++i) {
    if (!c.is_running()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Sets the log to warn with no sinks given and then adds the capture sink, so a test sees warnings
// and errors only. A test that needs lower levels installs another filter and adds the sink again.
class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::install(*log::Filter::parse("warn"), {});
    log::add_sink(capture_);
  }
  // Takes the sink out of the shared log, so records of later tests do not go to this one.
  void TearDown() override { log::remove_sink(capture_); }
  std::shared_ptr<log::CaptureSink> capture_ = std::make_shared<log::CaptureSink>();
};

// Takes one run through preparing, stopping and stopped, and tries another start in the first two
// states. hold_after_stop keeps the stopping state open; without it the run could end before the
// second refusal is checked.
TEST_F(ControllerTest, StartReturnsAtOnceAndRefusesASecondRunUntilTheFirstHasEnded) {
  auto script = std::make_shared<Script>();
  script->hold_after_stop = true;
  auto controller = VpnController::create(scripted(script));
  ASSERT_TRUE(controller);
  auto& c = **controller;
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.start(checked(client_config())));
  // The body waits for its stop, which comes much later, so a start that waited for the body to
  // end would never get here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  // The scripted body writes no status, so this is still the message from the start, however far
  // the run has come.
  EXPECT_EQ(c.status_snapshot().message, "Preparing VPN connection");
  auto name = script->thread_name.get_future();
  // Waited for with a limit before get, so a body that never runs fails the test instead of
  // hanging it.
  ASSERT_EQ(name.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(name.get(), "mesh-vpn");

  auto again = c.start(checked(client_config()));
  ASSERT_FALSE(again);
  // text() puts the error kind in front of the message; detail(), used for the second refusal
  // below, is the message alone.
  EXPECT_EQ(again.error().text(), "service state error: VPN is already running or stopping");
  c.stop();
  // Written by the time stop returns, while the body is still held on `release`.
  EXPECT_EQ(c.status_snapshot().message, "Stopping VPN");
  // Until the run task has written its end, a start is refused the same way.
  EXPECT_TRUE(c.is_running());
  auto stopping = c.start(checked(client_config()));
  ASSERT_FALSE(stopping);
  EXPECT_EQ(stopping.error().detail(), "VPN is already running or stopping");
  script->release.cancel();
  ASSERT_TRUE(wait_until_idle(c));
  EXPECT_EQ(c.status_snapshot().message, "Stopped");
  // The slot is free again. This run reuses the script, whose `release` is already cancelled, so
  // it needs only its own token's cancellation to end.
  EXPECT_TRUE(c.start(checked(client_config())));
}

// Maps the way a run ends to its final phase, message and log event. For an ordinary error the
// stop decides: "relay lost" gives kError without one, and kStopped with a warning after one. A
// failed forwarding cleanup is an error in both cases, so a stop does not hide it.
TEST_F(ControllerTest, EndStatesAndLogEvents) {
  VpnError cleanup = VpnError::kernel_forwarding({KernelForwardingError::Kind::WindowsCleanup, "route left"});
  struct Case {
    const char* name;
    bool stop_first;
    Outcome outcome;
    status::Phase phase;
    std::string message;
    std::string log_message;  // empty: no event from the controller
    // Off in the cases without an event, where it is not compared.
    log::Level level;
    std::string logged_error = {};  // empty: the run's error as the status shows it, or "relay lost"'s
  } cases[] = {
      {"success", false, {}, status::kStopped, "Stopped", "", log::Level::Off},
      {"success after stop", true, {}, status::kStopped, "Stopped", "", log::Level::Off},
      {"error", false, std::unexpected(VpnError::mesh("relay lost")), status::kError, "mesh transport error: relay lost",
       "VPN failed", log::Level::Error},
      {"error after stop", true, std::unexpected(VpnError::mesh("relay lost")), status::kStopped, "Stopped",
       "VPN stopped during cleanup", log::Level::Warn},
      // A Ctrl+C while the run waits for its relay: the stop itself, no warning.
      {"cancellation after stop", true, std::unexpected(VpnError::state("startup cancelled")), status::kStopped,
       "Stopped", "VPN stopped during cleanup", log::Level::Info, "service state error: startup cancelled"},
      {"cleanup failure after stop", true, std::unexpected(cleanup), status::kError,
       "Windows native forwarding cleanup failed: route left", "Windows native forwarding did not finish cleanup",
       log::Level::Error},
      {"cleanup failure", false, std::unexpected(cleanup), status::kError,
       "Windows native forwarding cleanup failed: route left", "Windows native forwarding did not finish cleanup",
       log::Level::Error},
  };
  log::install(*log::Filter::parse("info"), {});  // the stop's own event is INFO
  // install was given an empty sink list, so the capture sink is added once more; each event is
  // expected exactly once below.
  log::add_sink(capture_);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One sink serves all the cases, so the records of the case before have to go or the count of
    // one would be off. That case's controller is already destroyed, at the end of its loop pass.
    capture_->clear();
    auto script = std::make_shared<Script>();
    // Without a stop the body returns its outcome at once; with one it waits, so the outcome
    // arrives after the stop.
    script->wait_for_stop = c.stop_first;
    script->outcome = c.outcome;
    auto controller = VpnController::create(scripted(script));
    ASSERT_TRUE(controller);
    ASSERT_TRUE((*controller)->start(checked(client_config())));
    // The stop is sent only once the body runs, so that the scripted outcome is what ends the run.
    if (c.stop_first) {
      while (!script->started) std::this_thread::sleep_for(1ms);
      (*controller)->stop();
    }
    ASSERT_TRUE(wait_until_idle(**controller));
    auto s = (*controller)->status_snapshot();
    EXPECT_EQ(s.phase, c.phase);
    EXPECT_EQ(s.message, c.message);
    auto records = capture_->records();
    std::vector<log::CaptureSink::Record> ours;
    // Other code logs to the same sink, so only records with the controller's target are counted.
    for (auto& r : records)
      if (r.target == "mesh_vpn::controller") ours.push_back(r);
    if (c.log_message.empty()) {
      EXPECT_TRUE(ours.empty());
    } else {
      // An ASSERT, because the lines below index the first record.
      ASSERT_EQ(ours.size(), 1u);
      EXPECT_EQ(ours[0].message, c.log_message);
      EXPECT_EQ(ours[0].level, c.level);
      ASSERT_NE(ours[0].field("error"), nullptr);
      // Picks the expected error text in three steps: the case's own text if it has one, else the
      // relay error where the status reads just "Stopped", else the status message. "error after
      // stop" takes the second way, and the cleanup cases take the third.
      const std::string logged = !c.logged_error.empty()  ? c.logged_error
                                 : c.message == "Stopped" ? "mesh transport error: relay lost"
                                                          : c.message;
      EXPECT_EQ(*ours[0].field("error"), logged);
    }
  }
}

// The revision moves with each status write. It stays 0 through a stop without a run, a refused
// gateway start and a failed validation, so none of them touched the status.
TEST_F(ControllerTest, RefusalsLeaveTheStatusAlone) {
  auto script = std::make_shared<Script>();
  auto controller = VpnController::create(scripted(script));
  ASSERT_TRUE(controller);
  auto& c = **controller;
  c.stop();  // no run: nothing written
  EXPECT_EQ(c.status_snapshot().revision, 0u);

  // Valid as a config, so the refusal comes from the absent home runtime. The next test starts the
  // same mode once a runtime is attached.
  auto gateway = AppConfig::default_config();
  gateway.mode = mesh_vpn::config::VpnMode::Gateway;
  gateway.whitelist_enabled = true;
  auto refused = c.start(checked(gateway));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail(), "Home host runtime is not configured");
  auto invalid = AppConfig::default_config();  // no Home profile: refused by validation
  EXPECT_EQ(mesh_vpn::config::ValidatedConfig::check(invalid).error().kind(), VpnError::Kind::Config);
  EXPECT_EQ(c.status_snapshot().revision, 0u);
  EXPECT_FALSE(c.is_running());
  EXPECT_EQ(c.home_runtime().error().text(), "Start the Home host before adding a device.");
}

// Follows start_registration from a refusal through its success to the controller's end. The order
// of the steps matters: the key file is created before its identity is compared, and the sharing
// setting is stored before the assembly that loads it.
TEST_F(ControllerTest, RegistrationStartAttachesTheHomeRuntimeOnce) {
  support::TempDir dir;
  auto gateway = AppConfig::default_config();
  gateway.mode = mesh_vpn::config::VpnMode::Gateway;
  gateway.identity_path = dir.path() / "host.key";

  // The registration task the controller starts: it sees the configured pairing directory and
  // its token, which the controller's end cancels; an error ending it is logged once.
  auto seen = std::make_shared<std::promise<common::rt::CancellationToken>>();
  // Not used by the registration; it is the body of the gateway run further down.
  auto script = std::make_shared<Script>();
  auto options = scripted(script);
  auto signer = std::make_shared<std::string>();
  options.registration = [seen, signer](mesh_vpn::controller::RegistrationInputs inputs) -> asio::awaitable<Outcome> {
    // Written before set_value: the test reads `signer` only after it has the token from the
    // future, and that orders the two threads.
    if (inputs.signing_key) *signer = relay_lib::crypto::asymmetric::encode_identity(inputs.signing_key->identity());
    seen->set_value(inputs.token);
    // Ends the task right away with an error, so its end is logged while the controller still
    // lives.
    co_return std::unexpected(VpnError::state("registration gone"));
  };
  auto controller = VpnController::create(std::move(options));
  ASSERT_TRUE(controller);
  auto& c = **controller;

  // A refused assembly attaches nothing and leaves the slot free for a retry.
  auto key = mesh_vpn::storage::identity::create_key_file(gateway.identity_path);
  ASSERT_TRUE(key);
  const auto config = checked(gateway);
  EXPECT_EQ(c.start_registration("relative/state", config, *key).error().detail(),
            "Home host state directory must be absolute");
  EXPECT_FALSE(c.home_runtime());

  // Stored as false because sharing counts as on when there is no such file, so the false read
  // below can only come from here.
  ASSERT_TRUE(mesh_vpn::storage::home_settings::store_file_sharing(dir.path(), false));
  ASSERT_TRUE(c.start_registration(dir.path(), config, *key));
  auto home = c.home_runtime();
  ASSERT_TRUE(home);
  EXPECT_EQ((*home)->state_directory, dir.path());
  EXPECT_EQ((*home)->host_identity, *mesh_vpn::storage::identity::public_id_of_file(gateway.identity_path));
  EXPECT_FALSE((*home)->file_sharing->snapshot().first);
  EXPECT_FALSE((*home)->access_password->has_verifier());
  EXPECT_EQ(mesh_vpn::pairing_configuration::lock(*c.status()->host_pairing()), dir.path());
  EXPECT_EQ(c.start_registration(dir.path(), config, *key).error().detail(), "Ostrevane registration API is already running");

  // A gateway run now gets the attached runtime.
  ASSERT_TRUE(c.start(checked(gateway)));
  // Ending this run ends neither the registration's hold on its slot nor its token; both are
  // checked again below.
  c.stop();
  ASSERT_TRUE(wait_until_idle(c));

  auto token = seen->get_future();
  ASSERT_EQ(token.wait_for(5s), std::future_status::ready);
  auto registration = token.get();
  EXPECT_EQ(*signer, (*home)->host_identity) << "the registration task signs with the host's key";
  // These options set no website origin, so the product's default is expected in both places. The
  // next test overrides it.
  EXPECT_EQ(*(*home)->reporting.origin, mesh_vpn::controller::kProductWebsiteOrigin);
  EXPECT_EQ((*home)->reporting.http->origin(), mesh_vpn::controller::kProductWebsiteOrigin);
  // Gives up after 2 s at the earliest, and then the count below fails the test.
  for (int i = 0; i < 2000 && !capture_->contains("Ostrevane registration API stopped"); ++i) {
    std::this_thread::sleep_for(1ms);  // the task logs after its body returns
  }
  auto events = capture_->records();
  // Counted, because `contains` would also pass if the event had been logged twice.
  auto stopped = std::count_if(events.begin(), events.end(),
                               [](const auto& e) { return e.message == "Ostrevane registration API stopped"; });
  EXPECT_EQ(stopped, 1);
  // The slot stays taken after the task ended.
  EXPECT_EQ(c.start_registration(dir.path(), config, *key).error().detail(), "Ostrevane registration API is already running");
  // The task has ended by now, yet its token is untouched; the controller's destruction on the
  // next line is what cancels it.
  EXPECT_FALSE(registration.is_cancelled());
  // `c` refers to the destroyed controller from here on and must not be used.
  controller->reset();
  EXPECT_TRUE(registration.is_cancelled());
}

// Uses a website origin for which the reporting client cannot be built, and checks that
// configure_home_host then leaves no partly assembled runtime behind.
TEST_F(ControllerTest, NothingIsAttachedWhenTheReportingClientCannotBeBuilt) {
  support::TempDir dir;
  auto script = std::make_shared<Script>();
  auto options = scripted(script);
  options.website.origin = "http://website.test";
  auto controller = VpnController::create(std::move(options));
  ASSERT_TRUE(controller);
  auto key = relay_lib::crypto::asymmetric::generate_signing_key().first;
  auto refused = (*controller)->configure_home_host(dir.path(), checked(client_config()), key);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), VpnError::Kind::State);
  // This text shows that the call got as far as the reporting client, so neither the client config
  // nor the key was what stopped it.
  EXPECT_EQ(refused.error().detail(), "cannot create Ostrevane reporting client");
  EXPECT_FALSE((*controller)->home_runtime());
}

// create returns while the sweep goes on beside the test, so the test polls for its effect and
// does not expect it at once.
TEST_F(ControllerTest, CreationSweepsTheDownloadFolderWithoutWaitingForIt) {
  support::TempDir dir;
  // A leading dot, 32 hex digits in mixed case and the suffix: the sweep goes by the name, and the
  // picture next to it has to survive.
  const auto partial = dir.path() / ".0123456789abcdef0123456789ABCDEF.ostrevane-part";
  const auto received = dir.path() / "holiday.jpg";
  // Both files are there before create, because the sweep starts with it.
  support::write_file(partial, "left by a stopped transfer");
  support::write_file(received, "kept");
  auto script = std::make_shared<Script>();
  auto options = scripted(script);
  options.download_folder = dir.path();
  auto controller = VpnController::create(std::move(options));
  ASSERT_TRUE(controller);
  bool gone = false;
  for (int i = 0; i < 10000 && !gone; ++i) {
    gone = !std::filesystem::exists(partial);
    if (!gone) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(gone);
  // Checked only after the partial file is gone, so the sweep has at least begun; earlier the
  // check would hold without proving anything.
  EXPECT_TRUE(std::filesystem::exists(received));
}

// Both queries answer host_stopped until configure_home_host attaches a runtime. After that they
// read the live runtime object: the test changes the sharing flag, the verifier and the identity
// through `home`, and the next query shows each change.
TEST_F(ControllerTest, PasswordAccessAndFileSharingNeedTheHomeRuntime) {
  support::TempDir dir;
  auto gateway = AppConfig::default_config();
  gateway.mode = mesh_vpn::config::VpnMode::Gateway;
  gateway.identity_path = dir.path() / "host.key";
  auto key = mesh_vpn::storage::identity::create_key_file(gateway.identity_path);
  ASSERT_TRUE(key);
  auto script = std::make_shared<Script>();
  auto controller = VpnController::create(scripted(script));
  ASSERT_TRUE(controller);
  auto& c = **controller;
  EXPECT_EQ(c.password_access_summary().error(), mesh_vpn::controller::DevicePairingRefusal::host_stopped());
  EXPECT_EQ(c.file_sharing_enabled().error(), mesh_vpn::controller::DevicePairingRefusal::host_stopped());
  ASSERT_TRUE(c.start(checked(client_config())));  // a run alone attaches nothing
  EXPECT_EQ(c.file_sharing_enabled().error().text(), "Start the Home host before adding a device.");

  ASSERT_TRUE(c.configure_home_host(dir.path(), checked(gateway), *key));
  EXPECT_EQ(c.configure_home_host(dir.path(), checked(gateway), *key).error().detail(),
            "Home host runtime is already configured");
  // The very object the controller queries, so changes made through it appear in the answers
  // below.
  auto home = *c.home_runtime();
  EXPECT_EQ(c.file_sharing_enabled(), true) << "no file-sharing file at the assembly";
  home->file_sharing->store(false);
  EXPECT_EQ(c.file_sharing_enabled(), false);

  auto summary = c.password_access_summary();
  ASSERT_TRUE(summary);
  EXPECT_FALSE(summary->configured);
  // Encoded from the identity when the summary is asked for, which is why changing host_identity
  // below takes the address away.
  EXPECT_EQ(summary->host_address, *mesh_vpn::wire::home_host_address::encode(home->host_identity));
  ASSERT_TRUE(mesh_vpn::admission::password_access::install_verifier(
      *home->access_password, "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA"));
  EXPECT_TRUE(c.password_access_summary()->configured);
  // Nothing has been logged so far, so the single record counted below belongs to the failed
  // encoding.
  EXPECT_TRUE(capture_->records().empty());

  // An identity that cannot be encoded does not fail the summary: it comes without an address, and
  // one warning is logged.
  home->host_identity = "not an identity";
  summary = c.password_access_summary();
  ASSERT_TRUE(summary);
  EXPECT_FALSE(summary->host_address);
  auto events = capture_->records();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "mesh_vpn::home_runtime::password_access");
  EXPECT_EQ(events[0].message, "Home host address could not be encoded");
  EXPECT_EQ(events[0].level, log::Level::Warn);
  ASSERT_NE(events[0].field("error"), nullptr);
  EXPECT_EQ(*events[0].field("error"), mesh_vpn::wire::home_host_address::encode("not an identity").error().text());
}

// Checks the order of events at a run's end by revision numbers. If the body sees sharing revision
// 3, one refresh after the body makes it 4, and the observer must find 4 when the status first
// reads "Stopped".
TEST_F(ControllerTest, SharingTakesTheProfileVisibilityAndIsRefreshedBeforeTheFinalStatus) {
  // The outer pointer is shared with the body on the runtime's thread; the inner one receives the
  // service the run was handed.
  auto given = std::make_shared<std::shared_ptr<mesh_vpn::controller::sharing::HomeSharingService>>();
  auto revision_at_end = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto controller = VpnController::create({.body = [given, revision_at_end](RunInputs inputs) -> asio::awaitable<Outcome> {
                                             *given = inputs.sharing;
                                             revision_at_end->store(inputs.sharing->snapshot()->revision);
                                             co_return Outcome{};
                                           },
                                           .shards = 2,
                                           .download_folder = support::test_downloads()});
  ASSERT_TRUE(controller);
  auto& c = **controller;
  auto sharing = c.sharing();
  std::mutex mutex;
  std::optional<std::uint64_t> revision_when_stopped;
  // May be called off the test thread, hence the mutex. Only the first "Stopped" is recorded, so a
  // later publication cannot change the number compared.
  c.set_status_observer([&] {
    auto s = c.status_snapshot();
    std::lock_guard lock(mutex);
    if (s.message == "Stopped" && !revision_when_stopped) revision_when_stopped = sharing->snapshot()->revision;
  });

  // A new service is Visible, so Hidden afterwards shows that the start applied the profile.
  auto hidden = client_config();
  hidden.home_client->sharing_visibility = mesh_vpn::config::SharingVisibility::Hidden;
  ASSERT_TRUE(c.start(checked(hidden)));
  ASSERT_TRUE(wait_until_idle(c));
  EXPECT_EQ(*given, sharing) << "every run is handed the controller's service";
  EXPECT_EQ(sharing->visibility(), mesh_vpn::config::SharingVisibility::Hidden);
  {
    std::lock_guard lock(mutex);
    ASSERT_TRUE(revision_when_stopped);
    EXPECT_EQ(*revision_when_stopped, revision_at_end->load() + 1) << "refreshed once the body returned, before Stopped";
  }

  // A start refused because a run is in progress still applies the profile's visibility.
  auto script = std::make_shared<Script>();
  auto held = VpnController::create(scripted(script));
  ASSERT_TRUE((*held)->start(checked(hidden)));
  // The running profile is Hidden and this config has the default visibility, so Visible can only
  // come from the refused call.
  EXPECT_FALSE((*held)->start(checked(client_config())));
  EXPECT_EQ((*held)->sharing()->visibility(), mesh_vpn::config::SharingVisibility::Visible);
}

// Destroys a controller under two bodies that do not watch their token. One is suspended on a
// timer, and the runtime can drop it; the other blocks its thread, so nothing can interrupt it and
// the destructor has to leave it behind.
TEST_F(ControllerTest, DestructionIsBoundedWhenTheBodyIgnoresCancellation) {
  // A body that waits on a long timer without looking at its token: the runtime stops it.
  {
    auto controller = VpnController::create({.body = [](RunInputs) -> asio::awaitable<Outcome> {
                                               asio::steady_timer t(co_await asio::this_coro::executor, 1h);
                                               co_await t.async_wait(asio::use_awaitable);
                                               co_return Outcome{};
                                             },
                                             .shards = 2,
                                           .download_folder = support::test_downloads()});
    ASSERT_TRUE((*controller)->start(checked(client_config())));
    auto t0 = std::chrono::steady_clock::now();
    controller->reset();
    // No shutdown_grace is given here, so the default applies and has to fit under this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5500ms);
  }
  // A body that blocks its thread past the grace: destruction returns after the grace and the
  // runtime lives on until the thread is done; the body may still use what it was given.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto controller = VpnController::create({.body = [finished](RunInputs inputs) -> asio::awaitable<Outcome> {
                                             // A blocking sleep and not a co_await: it occupies
                                             // the worker thread, and 600 ms is six times the
                                             // grace set below.
                                             std::this_thread::sleep_for(600ms);
                                             // Reached after the controller is gone, so the status
                                             // handed to the run has to be still alive here.
                                             inputs.status->set_identity("still here");
                                             finished->store(true);
                                             co_return Outcome{};
                                           },
                                           .shards = 2,
                                           .shutdown_grace = 100ms,
                                           .download_folder = support::test_downloads()});
  ASSERT_TRUE((*controller)->start(checked(client_config())));
  // Gives the body time to enter its sleep before the destruction starts.
  std::this_thread::sleep_for(50ms);
  auto t0 = std::chrono::steady_clock::now();
  controller->reset();
  auto took = std::chrono::steady_clock::now() - t0;
  // About 550 ms of the body's sleep are left when the destruction begins. A destructor that
  // waited for the body would break the upper bound, and one that skipped the grace would break
  // the lower.
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 550ms);
  for (int i = 0; i < 3000 && !finished->load(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(finished->load());
  std::this_thread::sleep_for(50ms);  // let the last thread release the runtime
}

}  // namespace controller_controller_test
