/*
 * Drives the rule that decides what follows the end of a native Home session, first on its own and
 * then inside the loop that applies it. The policy tests feed session_ended a result, a stop flag
 * and the connected time, and read back either a wait or a final result. The loop tests spawn
 * run() on one io_context with a scripted runner in place of real sessions. Time stands still
 * there until a test or a script advances the clock, and the coroutine reacts to that or to a
 * cancelled token only in the next poll().
 */
#include "mesh_vpn/native_home/readmission.h"

#include <deque>
#include <future>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/log.h"
#include "mesh_vpn/native_home/native_home.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "support/test_clock.h"

namespace native_home_readmission_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using common::Duration;
using mesh_vpn::HomeRefusalReason;
using mesh_vpn::VpnError;
using mesh_vpn::native_home::readmission::Readmission;
using mesh_vpn::native_home::readmission::readmissible;
using Outcome = common::Result<void, VpnError>;
using Reason = HomeRefusalReason::Kind;

VpnError refused(Reason kind) { return VpnError::home_rejected(HomeRefusalReason{.kind = kind}, "refused"); }
Outcome failed(VpnError e) { return std::unexpected(std::move(e)); }

// Empty means the step was not a readmission, so a comparison with nullopt checks for an end
// without unpacking its result.
std::optional<Duration> readmit_delay(const Readmission::Step& step) {
  if (auto* again = std::get_if<Readmission::Readmit>(&step)) return again->delay;
  return std::nullopt;
}

// Refusals built by the same constructor fall on both sides, so the rule has to look at the
// refusal reason and not just at the kind of error.
TEST(Readmission, WhichErrorsANewAdmissionCanCure) {
  struct Case {
    const char* name;
    VpnError error;
    bool readmit;
  } cases[] = {
      {"relay readiness", VpnError::relay_readiness_timeout("no relay"), true},
      {"connection timeout", VpnError::connection_timeout("host"), true},
      {"Home unavailable", VpnError::home_unavailable(), true},
      {"readmission required", VpnError::home_readmission_required(), true},
      {"network policy ended", VpnError::home_network_policy_ended("left the network"), true},
      {"stale policy", refused(Reason::StalePolicy), true},
      {"stale session", refused(Reason::StaleSession), true},
      {"reconnect required", refused(Reason::ReconnectRequired), true},
      {"address capacity", refused(Reason::AddressCapacity), false},
      {"password rejected", refused(Reason::PasswordRejected), false},
      {"access denied", refused(Reason::AccessDenied), false},
      {"security", VpnError::security("Home host changed the requested policy"), false},
      {"state", VpnError::state("VPN worker stopped unexpectedly"), false},
  };
  for (auto& c : cases) EXPECT_EQ(readmissible(c.error), c.readmit) << c.name;
}

TEST(Readmission, DelaysDoubleToThirtySecondsAndAMinuteConnectedResetsThem) {
  // One policy serves the whole test because the growing delay is kept in it between calls.
  Readmission policy;
  const auto quick = std::optional<Duration>(Duration::from_secs(5));
  std::vector<std::uint64_t> delays;
  // Each end reports 5 s connected, too short for a reset. The fifth wait is 16 s and doubling it
  // would give 32 s, so the sixth is held at 30 s and the seventh shows that it stays there.
  for (int i = 0; i < 7; ++i)
    delays.push_back(readmit_delay(policy.session_ended(failed(VpnError::home_unavailable()), false, quick))->as_millis());
  EXPECT_EQ(delays, (std::vector<std::uint64_t>{1000, 2000, 4000, 8000, 16000, 30000, 30000}));

  // 59 s connected keeps the delay where it was; 60 s brings it back to 1 s.
  EXPECT_EQ(readmit_delay(policy.session_ended(failed(VpnError::home_unavailable()), false, Duration::from_secs(59))),
            Duration::from_secs(30));
  EXPECT_EQ(readmit_delay(policy.session_ended(failed(VpnError::home_unavailable()), false, Duration::from_secs(60))),
            Duration::from_secs(1));
  // The call above used up the 1 s wait, so growth starts over and 2 s comes next.
  EXPECT_EQ(policy.next_delay(), Duration::from_secs(2));
}

TEST(Readmission, EndsOnSuccessAStopAFinalErrorOrASessionThatNeverConnected) {
  {
    Readmission policy;  // success wins even over a stop
    auto step = policy.session_ended(Outcome{}, true, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<Readmission::Finish>(step));
    EXPECT_TRUE(std::get<Readmission::Finish>(step).result);
  }
  {
    Readmission policy;  // a readmissible error after a stop: the error, no wait
    // The error is curable and 90 s connected is long enough for a reset; the stop flag alone
    // makes this end final.
    auto step = policy.session_ended(failed(VpnError::home_unavailable()), true, Duration::from_secs(90));
    ASSERT_TRUE(std::holds_alternative<Readmission::Finish>(step));
    EXPECT_EQ(std::get<Readmission::Finish>(step).result.error().kind(), VpnError::Kind::HomeUnavailable);
  }
  {
    Readmission policy;  // the first session never reached its packet service
    EXPECT_FALSE(readmit_delay(policy.session_ended(failed(VpnError::home_unavailable()), false, std::nullopt)));
  }
  {
    Readmission policy;  // once readmitted, a session that never connected is readmitted too
    // This end takes the 1 s wait and leaves the policy readmitted, which is why the next one gets
    // 2 s although it has no connected time.
    ASSERT_TRUE(readmit_delay(policy.session_ended(failed(refused(Reason::StaleSession)), false, Duration::from_secs(3))));
    EXPECT_EQ(readmit_delay(policy.session_ended(failed(VpnError::home_unavailable()), false, std::nullopt)),
              Duration::from_secs(2));
    // AddressCapacity is final, connected or not.
    auto step = policy.session_ended(failed(refused(Reason::AddressCapacity)), false, Duration::from_secs(70));
    // Neither the earlier readmissions nor 70 s connected rescue a final error, and its reason
    // comes through unchanged.
    ASSERT_TRUE(std::holds_alternative<Readmission::Finish>(step));
    EXPECT_EQ(std::get<Readmission::Finish>(step).result.error().reason()->kind, Reason::AddressCapacity);
  }
}

// The landed rule against the cases of a native Home session's end: each row's earlier ends
// (all readmitted) come first, then the last end's wait, none when it is not readmitted.
TEST(Readmission, TheEndsOfANativeHomeSession) {
  struct End {
    VpnError error;
    // Empty when the session never connected, which rules out a curable error only before the
    // first readmission.
    std::optional<Duration> connected;
  };
  const auto briefly = std::optional<Duration>(Duration::from_secs(5));
  const End unavailable{VpnError::home_unavailable(), briefly};
  // Six ends use up 1, 2, 4, 8, 16 and 30 s, so the row built on them starts at the cap.
  const std::vector<End> six(6, unavailable);
  struct Case {
    const char* name;
    std::vector<End> before;
    End last;
    // Two earlier ends take 1 s and 2 s, so a third waits 4 s unless 60 s connected brings it back
    // to 1 s.
    std::optional<Duration> wait;
  } cases[] = {
      {"59 s connected keeps the grown delay", {unavailable, unavailable},
       {VpnError::home_unavailable(), Duration::from_secs(59)}, Duration::from_secs(4)},
      {"60 s connected resets it", {unavailable, unavailable},
       {VpnError::home_unavailable(), Duration::from_secs(60)}, Duration::from_secs(1)},
      {"a first ConnectionTimeout that never connected", {}, {VpnError::connection_timeout("home"), std::nullopt},
       std::nullopt},
      {"a ConnectionTimeout after a readmission", {unavailable}, {VpnError::connection_timeout("home"), std::nullopt},
       Duration::from_secs(2)},
      {"AccessDenied", {unavailable}, {refused(Reason::AccessDenied), briefly}, std::nullopt},
      {"the helper service unreachable", {unavailable},
       {VpnError::native_home(mesh_vpn::NativeHomeError::HelperUnavailable), briefly}, std::nullopt},
      {"the helper ended the policy", {}, {VpnError::home_network_policy_ended("the network changed"), briefly},
       Duration::from_secs(1)},
      {"the seventh", six, unavailable, Duration::from_secs(30)},
  };
  for (const auto& c : cases) {
    // A fresh policy for each row keeps one row's grown delay out of the next.
    Readmission policy;
    for (const auto& end : c.before) ASSERT_TRUE(readmit_delay(policy.session_ended(failed(end.error), false, end.connected))) << c.name;
    EXPECT_EQ(readmit_delay(policy.session_ended(failed(c.last.error), false, c.last.connected)), c.wait) << c.name;
  }
}

// The loop itself, on a hand-moved clock: scripted sessions mark their connection and end.
struct ReadmissionLoop : ::testing::Test {
  // What one session does; runner() takes these from the front, one for each session started.
  struct Script {
    Outcome ended;
    std::optional<std::chrono::seconds> connected;  // marks, then the clock moves this far
  };
  std::shared_ptr<support::TestClock> clock = std::make_shared<support::TestClock>();
  std::shared_ptr<mesh_vpn::status::VpnRuntimeState> status = mesh_vpn::status::VpnRuntimeState::create();
  // run() gets a copy, and a cancel made here still reaches it.
  common::rt::CancellationToken token;
  std::deque<Script> scripts;
  int sessions = 0;
  std::shared_ptr<common::log::CaptureSink> sink = std::make_shared<common::log::CaptureSink>();
  asio::io_context io;

  // The log setup outlives the fixture, so TearDown turns it off again. The info level has to let
  // through the record that delays_logged() reads.
  void SetUp() override { common::log::install(*common::log::Filter::parse("info"), {sink}); }
  void TearDown() override { common::log::install(*common::log::Filter::parse("off"), {}); }

  mesh_vpn::config::ValidatedConfig client() {
    auto c = mesh_vpn::config::AppConfig::default_config();
    c.gateway_identity = relay_lib::crypto::asymmetric::generate_signing_key().second.text();
    c.home_client = mesh_vpn::config::HomeClientProfile{};
    auto checked = mesh_vpn::config::ValidatedConfig::check(std::move(c));
    EXPECT_TRUE(checked) << checked.error().text();
    return *checked;
  }
  // The captured this lives in the lambda object and not in the coroutine frame, so the runner and
  // the fixture must both outlive each session started from it.
  mesh_vpn::native_home::SessionRunner runner() {
    return [this](mesh_vpn::native_home::SessionArguments arguments) -> asio::awaitable<Outcome> {
      ++sessions;
      EXPECT_EQ(arguments.pipe_name, mesh_vpn::native_home::kHelperPipe);
      EXPECT_EQ(arguments.seed_relays, std::vector<std::string>{"127.0.0.1:1"});
      // A mark left over from the session before would make one that never connected look
      // connected.
      EXPECT_EQ(arguments.connected_since->take_elapsed(), std::nullopt) << "the cell starts each session empty";
      // With no script left, the session stays open until the token is cancelled and then
      // succeeds, so a test can park the loop in a last session.
      if (scripts.empty()) {
        co_await arguments.token.cancelled();
        co_return Outcome{};
      }
      // Taken out before pop_front, which destroys the element.
      Script script = std::move(scripts.front());
      scripts.pop_front();
      if (script.connected) {
        // The mark comes first so that the advance counts as connected time.
        arguments.connected_since->mark();
        clock->advance(*script.connected);
      }
      co_return std::move(script.ended);
    };
  }
  std::future<Outcome> start() {
    mesh_vpn::native_home::RunInputs inputs{
        .config = client(), .token = token, .status = status, .sharing = std::nullopt, .clock = clock};
    auto seeds = []() -> common::Result<std::vector<std::string>, VpnError> {
      return std::vector<std::string>{"127.0.0.1:1"};
    };
    auto f = asio::co_spawn(io, mesh_vpn::native_home::run(std::move(inputs), seeds, runner()), asio::use_future);
    // co_spawn only queues the coroutine; this poll runs it to its first real wait. Scripted
    // sessions do not suspend, so the first one has already ended when start() returns.
    poll();
    return f;
  }
  void poll() {
    // An io_context that ran out of work stays stopped and poll() would return at once. poll()
    // itself runs what is ready and never waits for more.
    io.restart();
    io.poll();
  }
  std::vector<std::string> delays_logged() const {
    std::vector<std::string> out;
    // Waits are found by the exact message and field name, so a change to either in the loop has
    // to be made here too.
    for (auto& r : sink->records())
      if (r.message == "Home session ended; readmitting") out.push_back(*r.field("delay_ms"));
    return out;
  }
};

TEST_F(ReadmissionLoop, WaitsTheDelayShowingTheRestoringStatusThenStartsTheNextSession) {
  scripts.push_back({failed(VpnError::home_unavailable()), 61s});
  scripts.push_back({failed(VpnError::connection_timeout("host")), 2s});
  auto run = start();
  ASSERT_EQ(sessions, 1);
  EXPECT_EQ(status->snapshot().message,
            "Restoring your Home connection. Home traffic stays paused until the host accepts this device again.");
  EXPECT_EQ(status->snapshot().phase, mesh_vpn::status::kStarting);
  clock->advance(999ms);
  poll();
  EXPECT_EQ(sessions, 1) << "the 1 s wait has not passed";
  clock->advance(1ms);
  poll();
  EXPECT_EQ(sessions, 2);
  // The second session began and ended within the last poll and moved the clock 2 s itself. Its
  // wait starts after that, so the clock has to move another 2 s.
  clock->advance(2s);
  poll();
  EXPECT_EQ(sessions, 3);
  EXPECT_EQ(delays_logged(), (std::vector<std::string>{"1000", "2000"}));
  token.cancel();  // the third session ends with success on the stop
  poll();
  // Checked before get(), which would block forever on an unfinished run because no other thread
  // drives the io_context.
  ASSERT_EQ(run.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(run.get());
}

TEST_F(ReadmissionLoop, AStopDuringAWaitEndsTheRunWithSuccessAtOnce) {
  scripts.push_back({failed(VpnError::home_readmission_required()), 5s});
  auto run = start();
  ASSERT_NE(run.wait_for(0s), std::future_status::ready);
  // The clock is left alone, so only the cancel can end the 1 s wait.
  token.cancel();
  poll();
  ASSERT_EQ(run.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(run.get());
  EXPECT_EQ(sessions, 1);
}

TEST_F(ReadmissionLoop, AFinalErrorOrAFailedSeedListEndsTheRunWithoutReadmission) {
  scripts.push_back({failed(VpnError::home_rejected(HomeRefusalReason{.kind = Reason::AddressCapacity}, "full")), 90s});
  auto run = start();
  // No clock movement or further poll is needed, since a final error leaves nothing to wait for.
  ASSERT_EQ(run.wait_for(0s), std::future_status::ready);
  auto ended = run.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().reason()->kind, Reason::AddressCapacity);
  EXPECT_TRUE(delays_logged().empty());

  // A second run on the same fixture, with the token still not cancelled, so its end can come only
  // from the seed list.
  mesh_vpn::native_home::RunInputs inputs{
      .config = client(), .token = token, .status = status, .sharing = std::nullopt, .clock = clock};
  auto no_seeds = []() -> common::Result<std::vector<std::string>, VpnError> {
    return std::unexpected(VpnError::config("VPN requires at least one configured seed relay"));
  };
  auto f = asio::co_spawn(io, mesh_vpn::native_home::run(std::move(inputs), no_seeds, runner()), asio::use_future);
  poll();
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(f.get().error().kind(), VpnError::Kind::Config);
  // The one session counted belongs to the first run.
  EXPECT_EQ(sessions, 1) << "no session without seeds";
}

}  // namespace native_home_readmission_test
