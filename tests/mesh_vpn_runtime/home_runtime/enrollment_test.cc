#include "mesh_vpn/home_runtime/enrollment.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/rt/runtime.h"
#include "mesh_vpn/admission/admission_state.h"
#include "mesh_vpn/home_runtime/home_runtime.h"
#include "mesh_vpn/pairing/approved_pairing.h"
#include "mesh_vpn/status.h"
#include "mesh_vpn/storage/account_binding.h"
#include "mesh_vpn/storage/device_registry.h"
#include "mesh_vpn/storage/identity.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"

namespace home_runtime_enrollment_test {
namespace asio = boost::asio;
namespace enrollment = mesh_vpn::home_runtime::enrollment;
namespace home_runtime = mesh_vpn::home_runtime;
namespace pairing = mesh_vpn::pairing::host;
namespace asymmetric = relay_lib::crypto::asymmetric;
using enrollment::EnrollmentFailure;
using mesh_vpn::VpnError;
using mesh_vpn::mesh::host_reporting::HostReportRejection;
using mesh_vpn::mesh::host_reporting::HostReportState;
using mesh_vpn::mesh::host_reporting::ReportStateChannel;
using namespace std::chrono_literals;

std::string new_identity() { return asymmetric::encode_identity(asymmetric::generate_signing_key().second); }

HostReportState answer(std::uint64_t revision, std::vector<std::string> confirmed,
                       HostReportState::Status status = HostReportState::Status::Available,
                       std::optional<HostReportRejection> rejection = std::nullopt, std::optional<bool> pending = false) {
  return HostReportState{.revision = revision, .confirmed = std::move(confirmed), .status = status,
                         .rejection = rejection, .pending = pending};
}

// Waits (bounded) until `done` holds; the condition is kept by the task under test.
bool eventually(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// The answer to one device's report, state by state: what a published state gives the waiting
// device, or that it is passed over and the wait goes on.
TEST(DeviceReportAnswer, EachStateAnswersOrIsPassedOver) {
  const std::string device = "device", other = "other";
  struct Case {
    const char* name;
    HostReportState state;
    std::optional<common::Result<void, EnrollmentFailure>> verdict;  // none: passed over
  };
  using S = HostReportState::Status;
  const Case cases[] = {
      {"confirmed at the registration's revision", answer(5, {other, device}), common::Result<void, EnrollmentFailure>{}},
      {"confirmed at a later revision, still pending", answer(9, {device}, S::Available, std::nullopt, true),
       common::Result<void, EnrollmentFailure>{}},
      {"an older revision", answer(4, {device}), std::nullopt},
      {"nothing reported yet", answer(7, {device}, S::Available, std::nullopt, std::nullopt), std::nullopt},
      {"other devices only", answer(5, {other}), std::unexpected(EnrollmentFailure::Rejected)},
      {"a prefix of the identity is no match", answer(5, {"devic", "device "}), std::unexpected(EnrollmentFailure::Rejected)},
      {"website unreachable", answer(5, {}, S::Unavailable), std::unexpected(EnrollmentFailure::RegistrationUnavailable)},
      {"identity owned elsewhere", answer(5, {}, S::Rejected, HostReportRejection::IdentityOwnership),
       std::unexpected(EnrollmentFailure::IdentityOwnership)},
      {"host unknown", answer(5, {}, S::Rejected, HostReportRejection::UnknownHost),
       std::unexpected(EnrollmentFailure::AccountNotLinked)},
      {"invalid metadata", answer(5, {}, S::Rejected, HostReportRejection::InvalidMetadata),
       std::unexpected(EnrollmentFailure::Rejected)},
      {"other rejection", answer(5, {}, S::Rejected, HostReportRejection::Other), std::unexpected(EnrollmentFailure::Rejected)},
  };
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::install(*common::log::Filter::parse("info"), {sink});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink->clear();
    asio::io_context io;
    auto channel = std::make_shared<ReportStateChannel>(HostReportState{});
    // A state stored before the subscription never answers, however high its revision.
    channel->store(answer(100, {device}));
    auto receiver = enrollment::ReportReceiver::subscribe(channel);
    auto verdict = asio::co_spawn(io, enrollment::report_device(receiver, device, 5), asio::use_future);
    io.poll();
    ASSERT_NE(verdict.wait_for(0s), std::future_status::ready) << "the earlier state is not considered";
    channel->store(c.state);
    io.poll();
    if (!c.verdict) {
      ASSERT_NE(verdict.wait_for(0s), std::future_status::ready);
      channel->store(answer(5, {device}));
      io.poll();
      ASSERT_EQ(verdict.wait_for(0s), std::future_status::ready) << "the wait went on to the next state";
      EXPECT_TRUE(verdict.get());
      continue;
    }
    ASSERT_EQ(verdict.wait_for(0s), std::future_status::ready);
    const auto got = verdict.get();
    EXPECT_EQ(got, *c.verdict);
    // The event names the answering state's revision and whether it listed the device.
    auto records = sink->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "Ostrevane answered the device report");
    EXPECT_EQ(*records[0].field("revision"), std::to_string(c.state.revision));
    EXPECT_EQ(*records[0].field("allowed"), got ? "true" : "false");
  }
  common::log::install(*common::log::Filter::parse("off"), {});
}

// A Home runtime with a linked run, a device comparing its pairing with its session bound and
// approved, and the enrollment task serving the run's queue on a runtime of two threads.
struct Rig {
  using Transport = pairing_testing::FakeTransport;

  support::TempDir dir;
  std::unique_ptr<common::rt::Runtime> rt = *common::rt::Runtime::create({.name = "enroll-test", .worker_threads = 2});
  std::shared_ptr<support::TestClock> clock = std::make_shared<support::TestClock>();
  std::shared_ptr<mesh_vpn::status::VpnRuntimeState> status =
      std::make_shared<mesh_vpn::status::VpnRuntimeState>(std::chrono::steady_clock::now());
  std::shared_ptr<Transport> transport = std::make_shared<Transport>();
  std::shared_ptr<common::log::CaptureSink> sink = std::make_shared<common::log::CaptureSink>();
  mesh_vpn::config::AppConfig config = mesh_vpn::config::AppConfig::default_config();
  std::shared_ptr<home_runtime::HomeHostRuntime> runtime;
  std::shared_ptr<mesh_vpn::admission::AdmissionState> run;
  std::optional<home_runtime::WorkerInputs> inputs;
  common::rt::CancellationToken token;
  std::future<common::Result<void, VpnError>> task;
  const std::string device = new_identity();
  std::uint8_t next_tag = 1;

  // `registered`: devices written to the registry before the runtime is built.
  void start(std::vector<mesh_vpn::storage::device_registry::RegisteredDevice> registered = {}, bool linked = true) {
    config.identity_path = dir.path() / "host.key";
    auto key = mesh_vpn::storage::identity::create_key_file(config.identity_path).value();
    config.mode = mesh_vpn::config::VpnMode::Gateway;
    config.ostrevane = mesh_vpn::config::OstrevaneHostConfig{.host_id = {7, 7}, .display_name = "Living room"};
    if (linked) {
      ASSERT_TRUE(mesh_vpn::storage::account_binding::write(dir.path(), config));
    }
    if (!registered.empty()) {
      ASSERT_TRUE(mesh_vpn::storage::device_registry::encode(dir.path() / mesh_vpn::storage::device_registry::kDevicesFile,
                                                             asymmetric::encode_identity(key->identity()), registered,
                                                             "Ostrevane device registry"));
    }
    auto checked = mesh_vpn::config::ValidatedConfig::check(config);
    ASSERT_TRUE(checked) << checked.error().text();
    auto assembled = home_runtime::assemble({dir.path(), *checked, key, status, {}, rt.get()});
    ASSERT_TRUE(assembled) << assembled.error().text();
    runtime = *assembled;
    runtime->pairing = pairing::new_pairing_host(clock);
    // The run enforces its allowlist, which starts as the registry's confirmed devices.
    auto run_config = config;
    run_config.whitelist_enabled = true;
    run_config.whitelist = *runtime->device_registry->approved_identities().identities;
    run = mesh_vpn::admission::AdmissionState::create({.config = run_config, .password = nullptr});
    inputs.emplace(home_runtime::verify_account_binding(runtime, run, config));
    common::log::install(*common::log::Filter::parse("info"), {sink});
    task = asio::co_spawn(rt->executor(), enrollment::task(std::move(inputs->enrollment_queue), runtime, run, token),
                          asio::use_future);
  }
  ~Rig() {
    token.cancel();
    if (task.valid()) {
      EXPECT_EQ(task.wait_for(10s), std::future_status::ready);
    }
    common::log::install(*common::log::Filter::parse("off"), {});
    rt->shutdown(5s);
  }

  // A comparison of `identity` approved on the device, its session bound (to `bound`, the
  // device itself by default), queued for enrollment; its pair id.
  pairing::PairId pair(const std::string& identity, std::optional<std::string> bound = std::nullopt) {
    pairing::PairId id;
    id.fill(next_tag++);
    auto guard = pairing::lock_state(*runtime->pairing);
    pairing_testing::install_approved(*guard, identity, id, clock->now() + pairing::kInvitationLifetime, transport,
                                      std::move(bound));
    ++guard->revision;
    EXPECT_TRUE(pairing::queue_enrollment(*runtime->pairing, *guard->active));
    return id;
  }
  pairing::Instant deadline() { return pairing::lock_state(*runtime->pairing)->active->deadline; }
  pairing::PairingAuthorizationState outcome() { return pairing::current_snapshot(*runtime->pairing).state; }
  bool ended() { return !pairing::lock_state(*runtime->pairing)->active; }
  // Waits until the device's registration awaits the website; its revision.
  std::uint64_t registered() {
    EXPECT_TRUE(eventually([&] {
      auto found = runtime->device_registry->lookup(device);
      return found && !found->confirmed;
    }));
    return runtime->device_registry->revision();
  }
  bool admitted(const std::string& identity) {
    auto allowlist = run->device_allowlist.try_read();
    return allowlist && mesh_vpn::admission::allowlist_admits(**allowlist, identity);
  }
  bool logged(std::string_view message) { return sink->contains(message); }
};

class EnrollmentTest : public ::testing::Test, public Rig {};

TEST_F(EnrollmentTest, ConfirmedByTheWebsite) {
  start();
  const auto id = pair(device);
  const auto revision = registered();
  EXPECT_FALSE(admitted(device));
  runtime->report_state->store(answer(revision, {device}));
  ASSERT_TRUE(eventually([&] { return ended(); }));
  EXPECT_EQ(outcome(), pairing::PairingAuthorizationState(
                           pairing::Paired{.client_identity = device, .host_display_name = "Living room", .pair_id = id}));
  auto stored = runtime->device_registry->lookup(device);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->confirmed);
  EXPECT_EQ(stored->display_name, "Phone");
  EXPECT_TRUE(admitted(device));
  EXPECT_TRUE(logged("Home device enrollment precheck passed"));
  EXPECT_TRUE(logged("Home device reported to Ostrevane for confirmation"));
  EXPECT_TRUE(logged("Home device enrollment confirmed and admitted"));
}

// The failures after the registration was stored: the pairing ends failed with the reason, every
// unconfirmed registration goes and the allowlist is the registry's own again.
TEST(Enrollment, FailuresAfterTheRegistrationUndoIt) {
  struct Case {
    const char* name;
    std::function<void(Rig&, std::uint64_t revision)> act;
    EnrollmentFailure failure;
    const char* logged;      // expected
    const char* not_logged;  // must not appear
  };
  const Case cases[] = {
      {"the answer comes after the deadline",
       [](Rig& t, std::uint64_t revision) {
         ASSERT_TRUE(t.clock->wait_for_sleeper(t.deadline()));
         t.clock->advance(pairing::kInvitationLifetime);
         ASSERT_TRUE(eventually([&] { return t.ended(); }));
         t.runtime->report_state->store(answer(revision, {t.device}));
       },
       EnrollmentFailure::RegistrationUnavailable, "Ostrevane did not confirm the device before pairing expired", nullptr},
      {"cancelled while waiting",
       [](Rig& t, std::uint64_t) {
         ASSERT_TRUE(t.clock->wait_for_sleeper(t.deadline()));
         t.token.cancel();
       },
       EnrollmentFailure::RegistrationUnavailable, nullptr, "Ostrevane did not confirm the device before pairing expired"},
      {"the website does not list the device",
       [](Rig& t, std::uint64_t revision) { t.runtime->report_state->store(answer(revision, {"someone else"})); },
       EnrollmentFailure::Rejected, "Ostrevane answered the device report", nullptr},
      {"the registration disappeared before admission",
       [](Rig& t, std::uint64_t) {
         ASSERT_TRUE(t.runtime->device_registry->remove(t.device));
         t.runtime->report_state->store(answer(t.runtime->device_registry->revision(), {t.device}));
       },
       EnrollmentFailure::Unspecified, nullptr, "Home device enrollment confirmed and admitted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.start();
    (void)r.pair(r.device);
    const auto revision = r.registered();
    c.act(r, revision);
    ASSERT_TRUE(eventually([&] { return r.ended(); }));
    EXPECT_EQ(r.outcome(), pairing::PairingAuthorizationState(pairing::Failed{.kind = static_cast<std::uint8_t>(c.failure)}));
    ASSERT_TRUE(eventually([&] { return r.logged("Home device enrollment failed"); }));
    EXPECT_FALSE(r.runtime->device_registry->lookup(r.device)) << "the unconfirmed registration is discarded";
    EXPECT_FALSE(r.admitted(r.device));
    if (c.logged) {
      EXPECT_TRUE(r.logged(c.logged));
    }
    if (c.not_logged) {
      EXPECT_FALSE(r.logged(c.not_logged));
    }
  }
}

// The device is removed from the registry (as the administration's removal does) after the run
// admitted it as enrolling and before its confirmation is written: the confirmation finds it
// gone, the pairing fails and the device is no longer admitted.
TEST_F(EnrollmentTest, ARemovalBetweenAdmissionAndConfirmationWins) {
  start();
  (void)pair(device);
  const auto revision = registered();
  // Both threads of the blocking pool held, so that the confirmation waits behind them.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> holding = 0;
  for (int i = 0; i < 2; ++i) {
    asio::post(rt->blocking_executor(), [&holding, released] {
      ++holding;
      released.wait();
    });
  }
  ASSERT_TRUE(eventually([&] { return holding == 2; }));
  runtime->report_state->store(answer(revision, {device}));
  ASSERT_TRUE(eventually([&] { return admitted(device); })) << "admitted as the device being enrolled";
  EXPECT_TRUE(runtime->device_registry->remove(device).value());
  release.set_value();
  ASSERT_TRUE(eventually([&] { return ended(); }));
  EXPECT_EQ(outcome(), pairing::PairingAuthorizationState(
                           pairing::Failed{.kind = static_cast<std::uint8_t>(EnrollmentFailure::Unspecified)}));
  ASSERT_TRUE(eventually([&] { return !admitted(device); }));
  EXPECT_FALSE(runtime->device_registry->lookup(device));
  EXPECT_FALSE(logged("Home device enrollment confirmed and admitted"));
}

// The answer is stored as the deadline passes, before the run looks again: the answer counts.
TEST_F(EnrollmentTest, AnAnswerReadyAtTheDeadlineWins) {
  start();
  (void)pair(device);
  const auto revision = registered();
  ASSERT_TRUE(clock->wait_for_sleeper(deadline()));
  runtime->report_state->store(answer(revision, {device}));
  clock->advance(pairing::kInvitationLifetime);
  ASSERT_TRUE(eventually([&] { return ended(); }));
  EXPECT_TRUE(std::holds_alternative<pairing::Paired>(outcome()));
  EXPECT_FALSE(logged("Ostrevane did not confirm the device before pairing expired"));
}

// Failures before anything is stored leave the registry as it was.
TEST_F(EnrollmentTest, FailuresBeforeStoringChangeNothing) {
  // 128 devices: the registry is full.
  std::vector<mesh_vpn::storage::device_registry::RegisteredDevice> full(128);
  for (std::size_t i = 0; i < full.size(); ++i) {
    full[i].client_identity = new_identity();
    full[i].display_name = "Device";
    full[i].pairing_id.fill(static_cast<std::uint8_t>(i + 1));
    full[i].confirmation_request_id.fill(static_cast<std::uint8_t>(i + 2));
    full[i].confirmed = true;
  }
  start(full);
  const auto before = runtime->device_registry->revision();
  (void)pair(device);
  ASSERT_TRUE(eventually([&] { return ended(); }));
  EXPECT_EQ(outcome(), pairing::PairingAuthorizationState(pairing::Failed{.kind = static_cast<std::uint8_t>(EnrollmentFailure::Capacity)}));
  EXPECT_EQ(runtime->device_registry->revision(), before) << "nothing stored, nothing undone";
  EXPECT_FALSE(logged("Home device reported to Ostrevane for confirmation"));

  // The website reports the linked host unknown: not linked.
  status->set_unrecognised_host(runtime->state_snapshot()->linked_host_id);
  (void)pair(device);
  ASSERT_TRUE(eventually([&] { return ended(); }));
  EXPECT_EQ(outcome(), pairing::PairingAuthorizationState(
                           pairing::Failed{.kind = static_cast<std::uint8_t>(EnrollmentFailure::AccountNotLinked)}));
  EXPECT_EQ(runtime->device_registry->revision(), before);
}

// Commits that fail (a pair id whose pairing changed, a session bound to another device than the
// one approved) end that pairing as failed and the task goes on; a second pair id queued while a
// run is in progress waits for it, and a third finds the queue full.
TEST_F(EnrollmentTest, OneAtATimeAndCommitsThatFail) {
  start();
  const auto intruder = new_identity();
  (void)pair(device, intruder);
  ASSERT_TRUE(eventually([&] { return ended(); }));
  EXPECT_EQ(outcome(), pairing::PairingAuthorizationState(pairing::Failed{.kind = 0}));
  // The task ends the pairing first and logs why just after.
  EXPECT_TRUE(eventually([&] { return logged("Home pairing could not start enrollment"); }));
  EXPECT_FALSE(runtime->device_registry->lookup(device));
  EXPECT_FALSE(runtime->device_registry->lookup(intruder));

  const auto id = pair(device);
  const auto revision = registered();
  // A second approval while the run waits: it waits in the queue; a third is refused.
  {
    auto guard = pairing::lock_state(*runtime->pairing);
    guard->active->enrollment_queued = false;
    ASSERT_TRUE(pairing::queue_enrollment(*runtime->pairing, *guard->active));
    guard->active->enrollment_queued = false;
    auto busy = pairing::queue_enrollment(*runtime->pairing, *guard->active);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().detail(), "pairing commit busy");
  }
  sink->clear();
  runtime->report_state->store(answer(revision, {device}));
  ASSERT_TRUE(eventually([&] { return logged("Home pairing could not start enrollment"); }))
      << "the queued pair id is served after the run, and its pairing has ended";
  EXPECT_EQ(outcome(), pairing::PairingAuthorizationState(
                           pairing::Paired{.client_identity = device, .host_display_name = "Living room", .pair_id = id}))
      << "the stale entry ends nothing";
  EXPECT_TRUE(runtime->device_registry->lookup(device)->confirmed);
}

// The pairing is aborted (a runtime reset) while the run admits the device: the run succeeds, but
// the registration is withdrawn and the allowlist restored. A device already registered keeps
// its registration.
TEST_F(EnrollmentTest, AnEnrollmentWhosePairingEndedIsRetracted) {
  start();
  (void)pair(device);
  auto revision = registered();
  pairing::abort_active(*runtime->pairing);
  runtime->report_state->store(answer(revision, {device}));
  ASSERT_TRUE(eventually([&] { return logged("Home device enrollment finished after its pairing ended"); }));
  ASSERT_TRUE(eventually([&] { return !runtime->device_registry->lookup(device); }));
  ASSERT_TRUE(eventually([&] { return !admitted(device); }));
  EXPECT_TRUE(logged("Home device enrollment confirmed and admitted"));

  // Enrolled for real, then paired again and aborted: nothing is retracted.
  (void)pair(device);
  revision = registered();
  runtime->report_state->store(answer(revision, {device}));
  ASSERT_TRUE(eventually([&] { return ended(); }));
  sink->clear();
  (void)pair(device);
  ASSERT_TRUE(eventually([&] { return logged("Home device enrollment precheck passed"); }));
  auto passed = sink->records();
  ASSERT_TRUE(eventually([&] {
    auto found = runtime->device_registry->lookup(device);
    return found && !found->confirmed;  // the replacement awaits confirmation
  }));
  pairing::abort_active(*runtime->pairing);
  runtime->report_state->store(answer(runtime->device_registry->revision(), {device}));
  ASSERT_TRUE(eventually([&] { return logged("Home device enrollment confirmed and admitted"); }));
  EXPECT_FALSE(logged("Home device enrollment finished after its pairing ended"));
  auto kept = runtime->device_registry->lookup(device);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->confirmed);
  bool already = false;
  for (const auto& record : passed) {
    if (record.message == "Home device enrollment precheck passed") already = *record.field("already_registered") == "true";
  }
  EXPECT_TRUE(already);
}

// A later run's queue replaces this one's: the task serving the first ends with success, and the
// second run's task gets what is queued now.
TEST_F(EnrollmentTest, ASecondRunEndsTheFirstRunsTask) {
  start();
  auto second = home_runtime::verify_account_binding(runtime, run, config);
  ASSERT_EQ(task.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(task.get()) << "the queue closed: the task ends";
  (void)pair(device);
  EXPECT_TRUE(second.enrollment_queue.try_receive());
}

}  // namespace home_runtime_enrollment_test
