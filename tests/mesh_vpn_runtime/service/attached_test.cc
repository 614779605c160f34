/*
 * Drives whole service runs, with and without a packet device, and checks what ends them, which
 * error they return and in which order they tear down. The fixture builds a service whose mesh is
 * a stub, and the workers, the device and the transport stop write their steps into one shared
 * trail. A test spawns the run, lets it reach a known point, then cancels its token or lets a
 * worker end, and finish() polls until the result is there. Time comes from the fixture's clock,
 * so drain waits pass only when a test advances it. The last test races a stop against a worker's
 * error on real threads.
 */
#include "mesh_vpn/service/attached.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/log.h"
#include "common/rt/notify.h"
#include "common/rt/select.h"
#include "mesh_vpn/home_runtime/home_runtime.h"
#include "mesh_vpn/status.h"
#include "mesh_vpn_runtime/admission/admission_fixture.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "support/transfer_peer.h"

namespace mesh_vpn::service::attached {
namespace attached_test {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using admission::home_authorization::AdmittedEndpoint;
using admission::home_authorization::SessionKey;

// Answers without any network: no sender has an endpoint, while endpoint checks and sends succeed
// at once.
class SilentMesh final : public HostMesh {
 public:
  common::Result<AdmittedEndpoint, VpnError> home_sender_endpoint(std::string_view, const SessionKey&) const override {
    return std::unexpected(VpnError::security("no endpoint"));
  }
  common::Result<void, VpnError> check_home_endpoint(const AdmittedEndpoint&) const override { return {}; }
  asio::awaitable<common::Result<void, VpnError>> send_payload(std::string, std::vector<std::uint8_t>) override {
    co_return common::Result<void, VpnError>{};
  }
};

// What the run did at its end, in order.
struct Trail {
  // Guards the steps, since all() copies them out while a run's tasks may still add to them.
  std::mutex mutex;
  std::vector<std::string> steps;
  void add(std::string step) {
    std::lock_guard lock(mutex);
    steps.push_back(std::move(step));
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return steps;
  }
};

// A device that takes every batch and records each Home session it retires (or fails to).
class RecordingRoad final : public PacketDeviceRoad {
 public:
  RecordingRoad(std::shared_ptr<Trail> trail, std::optional<VpnError> failure)
      : trail_(std::move(trail)), failure_(std::move(failure)) {}
  asio::awaitable<void> deliver(HomeBatch) override { co_return; }
  asio::awaitable<WorkerResult> retire_home(const admission::LeaseHandle& lease) override {
    // A failing device returns before it records, so a trail without a "retired" step shows that
    // the retirement did not succeed.
    if (failure_) co_return std::unexpected(*failure_);
    trail_->add("retired " + lease->identity);
    co_return WorkerResult{};
  }

 private:
  std::shared_ptr<Trail> trail_;
  std::optional<VpnError> failure_;
};

struct AttachedFixture : ::testing::Test, admission::testing::AdmissionFixture {
  std::shared_ptr<status::VpnRuntimeState> runtime = status::VpnRuntimeState::create();
  common::rt::CancellationToken token;
  mesh::engine::MeshIncomingLanes lanes = mesh::engine::MeshEngine::new_lanes();
  std::shared_ptr<Trail> trail = std::make_shared<Trail>();
  std::shared_ptr<common::log::CaptureSink> capture = std::make_shared<common::log::CaptureSink>();

  AttachedFixture() {
    common::log::install(*common::log::Filter::parse("warn"), {});
    // Log sinks are registered outside the fixture, so the destructor must remove this one again,
    // or it would go on collecting the lines of later tests.
    common::log::add_sink(capture);
    make_state();
  }
  ~AttachedFixture() override { common::log::remove_sink(capture); }

  // Builds the service from the fixture's parts. It moves the receivers out of lanes, so a test
  // that calls it again must first assign new lanes, as the loops below do.
  AttachedService service(bool gateway = true) {
    config.mode = gateway ? config::VpnMode::Gateway : config::VpnMode::Client;
    // A client's configuration drops the host's parts and names a gateway identity, here a newly
    // generated public key. This changes the fixture's own config, so the dropped parts stay
    // dropped for a later call in the same test.
    if (!gateway) {
      config.home_host.reset();
      config.whitelist.clear();
      config.home_client.emplace();
      config.gateway_identity = relay_lib::crypto::asymmetric::encode_identity(
          relay_lib::crypto::asymmetric::generate_signing_key().second);
    }
    auto checked = config::ValidatedConfig::check(config);
    EXPECT_TRUE(checked) << checked.error().text();
    AttachedService s{.config = *checked,
                      .context = {.gateway_identity = std::nullopt, .gateway_admission = state, .home_host = gateway},
                      .engine = nullptr,
                      .mesh = std::make_shared<SilentMesh>(),
                      .incoming = {.control = std::move(lanes.receivers.control),
                                   .default_lane = std::move(lanes.receivers.default_lane)}};
    // Captures the trail pointer by value: a service keeps writing to the trail that was current
    // when it was built, even if the test assigns another one later.
    s.stop_transport = [trail = trail]() -> asio::awaitable<void> {
      trail->add("transport");
      co_return;
    };
    s.clock = clock;
    return s;
  }
  // With no argument the retirements succeed; with an error each retirement returns it. The
  // forwarder's shutdown records its step in both cases.
  std::shared_ptr<PacketDeviceHolder> device(std::optional<VpnError> retirement = std::nullopt) {
    auto holder = std::make_shared<PacketDeviceHolder>();
    holder->road = std::make_shared<RecordingRoad>(trail, std::move(retirement));
    holder->shutdown_home_forwarder = [trail = trail]() -> asio::awaitable<WorkerResult> {
      trail->add("forwarder");
      co_return WorkerResult{};
    };
    return holder;
  }
  // Polls the run until it ended (bounded).
  WorkerResult finish(std::future<std::optional<WorkerResult>>& running) {
    // The bound of 20000 rounds with 100 microseconds of sleep gives other threads at least two
    // seconds to make progress, and a run that hangs fails the test instead of blocking it.
    for (int i = 0; i < 20000 && running.wait_for(0s) != std::future_status::ready; ++i) {
      poll();
      if (running.wait_for(0s) != std::future_status::ready) std::this_thread::sleep_for(100us);
    }
    EXPECT_EQ(running.wait_for(0s), std::future_status::ready);
    if (running.wait_for(0s) != std::future_status::ready) return std::unexpected(VpnError::state("still running"));
    // The result can be taken from the future once, so finish() must be called only once for a
    // run.
    return *running.get();
  }
  std::string text(const WorkerResult& r) { return r ? "success" : r.error().text(); }
};

// A worker that records its end when the run's workers token stops it.
Worker until_stopped(std::shared_ptr<Trail> trail) {
  return [trail](common::rt::CancellationToken t) -> asio::awaitable<WorkerResult> {
    // The step is recorded after the cancellation, so "worker" in a trail proves that the run
    // asked this worker to stop and let it finish.
    co_await t.cancelled();
    trail->add("worker");
    co_return WorkerResult{};
  };
}

TEST_F(AttachedFixture, AWorkerThatEndsWhileTheRunGoesOnEndsTheRun) {
  struct Case {
    std::string name;
    Worker worker;
    std::string expected;
  };
  // A worker may not end before the run does. Returning success is therefore an error of its own,
  // an exception is wrapped with its text, and a returned error becomes the run's outcome
  // unchanged.
  const std::vector<Case> cases{
      {"success", [](common::rt::CancellationToken) -> asio::awaitable<WorkerResult> { co_return WorkerResult{}; },
       "service state error: VPN worker stopped unexpectedly"},
      {"throw",
       [](common::rt::CancellationToken) -> asio::awaitable<WorkerResult> {
         throw std::runtime_error("worker broke");
         co_return WorkerResult{};
       },
       "service state error: VPN worker failed: task failed: worker broke"},
      {"error",
       [](common::rt::CancellationToken) -> asio::awaitable<WorkerResult> {
         co_return std::unexpected(VpnError::mesh("relay gone"));
       },
       VpnError::mesh("relay gone").text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lanes = mesh::engine::MeshEngine::new_lanes();
    // Must be replaced before service(), until_stopped() and device(), which each copy the
    // pointer; otherwise the steps of the previous case would show up in this one's trail.
    trail = std::make_shared<Trail>();
    auto s = service();
    s.workers = {until_stopped(trail), c.worker};
    auto running = spawn(attached::run(std::move(s), token, runtime, device()));
    auto ended = finish(running);
    EXPECT_EQ(text(ended), c.expected);
    // The others are stopped before the device and the transport.
    EXPECT_EQ(trail->all(), (std::vector<std::string>{"worker", "forwarder", "transport"}));
    // until_stopped() was cancelled while this token was not, so the workers get a token of the
    // run's own. That is also why the loop can use one run token for all its cases.
    EXPECT_FALSE(token.is_cancelled()) << "the run token is the caller's";
  }
}

TEST_F(AttachedFixture, AStoppedRunRetiresItsSessionsBeforeTheForwarderAndTheTransport) {
  auto s = service();
  s.workers = {until_stopped(trail)};
  // Puts a lease into the admission state before the run; this is the session that the device has
  // to retire at the end.
  index(lease("device-a", 2));
  auto running = spawn(attached::run(std::move(s), token, runtime, device()));
  EXPECT_EQ(runtime->snapshot().message, "VPN host running");
  token.cancel();
  auto ended = finish(running);
  EXPECT_TRUE(ended) << text(ended);
  EXPECT_EQ(trail->all(), (std::vector<std::string>{"worker", "retired device-a", "forwarder", "transport"}));
}

TEST_F(AttachedFixture, ARetirementErrorReplacesTheOutcomeAndLeavesTheRestUnforgotten) {
  auto s = service();
  // One lease is needed here, since without a session to retire the device's error would never be
  // returned.
  index(lease("device-a", 2));
  auto holder = device(VpnError::state("Packet device does not support Home retirement"));
  auto running = spawn(attached::run(std::move(s), token, runtime, holder));
  token.cancel();
  // The run was stopped by its caller, which alone would be a success; the retirement's error
  // takes its place. The forwarder and the transport are shut down all the same.
  EXPECT_EQ(text(finish(running)), "service state error: Packet device does not support Home retirement");
  EXPECT_EQ(trail->all(), (std::vector<std::string>{"forwarder", "transport"}));
}

TEST_F(AttachedFixture, AGatewayWithoutDeviceIsRefusedWithTheTransportStoppedAndNoStatus) {
  // The default service is a gateway, and the null device makes the run refuse it before any
  // status is published, so the phase stays at its initial stopped value.
  auto running = spawn(attached::run(service(), token, runtime, nullptr));
  EXPECT_EQ(text(finish(running)), "service state error: Only Home clients can run without a packet device");
  EXPECT_EQ(trail->all(), (std::vector<std::string>{"transport"}));
  EXPECT_EQ(runtime->snapshot().phase, status::kStopped);
}

// A set-up that fails after the host loop started: the loop is stopped and the transport too.
TEST_F(AttachedFixture, ASetUpFailureStopsWhatStartedAndTheTransport) {
  // A client's service that still carries the gateway admission state, which the other client
  // tests clear. That combination gets past the first check on the device and fails later, in the
  // set-up.
  auto s = service(false);
  auto running = spawn(attached::run(std::move(s), token, runtime, nullptr));
  auto ended = finish(running);
  EXPECT_EQ(text(ended), "service state error: VPN host service requires a packet device");
  EXPECT_EQ(trail->all(), (std::vector<std::string>{"transport"}));
  EXPECT_EQ(runtime->snapshot().phase, status::kStopped) << "no running status";
  // Without the restart, stopped() could still be true from an earlier poll. After it, run_for()
  // returns early only when no work is left, while a forgotten worker would keep the context busy
  // for the full five seconds and leave stopped() false.
  io.restart();
  io.run_for(5s);
  EXPECT_TRUE(io.stopped()) << "no worker is left";
}

TEST_F(AttachedFixture, AWorkerIgnoringCancellationIsAbortedAfterThreeSeconds) {
  auto s = service();
  // It sleeps an hour on the run's clock and does not look at its token.
  s.workers = {[clock = clock](common::rt::CancellationToken) -> asio::awaitable<WorkerResult> {
    co_await clock->sleep_until(clock->now() + 1h);
    co_return WorkerResult{};
  }};
  auto running = spawn(attached::run(std::move(s), token, runtime, device()));
  token.cancel();
  // Lets the run see the cancellation and begin its drain wait.
  poll();
  // Advancing the clock before the run sleeps on it would start the wait from the later time, so
  // the test first waits for a sleeper with exactly this deadline.
  ASSERT_TRUE(clock->wait_for_sleeper(clock->now() + kDrainWait));
  EXPECT_EQ(running.wait_for(0s), std::future_status::timeout) << "still draining";
  // Passes the drain wait only; the worker's own sleep of an hour is still pending, so it can end
  // only by being aborted.
  clock->advance(kDrainWait);
  auto ended = finish(running);
  EXPECT_TRUE(ended) << text(ended);
  EXPECT_EQ(trail->all(), (std::vector<std::string>{"forwarder", "transport"}));
}

// An operation that no cancellation reaches (a blocking call's stand-in): it completes only when
// the test releases it.
struct StuckCall {
  std::mutex mutex;
  // Empty until wait() has started. An early release therefore does nothing and is not remembered
  // for a later wait.
  std::function<void()> complete;
  void release() {
    std::function<void()> c;
    {
      // The callback is moved out under the lock and called after it, so the mutex is not held
      // while the completion is posted.
      std::lock_guard lock(mutex);
      c = std::move(complete);
    }
    if (c) c();
  }
  asio::awaitable<void> wait() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          // The completion handler can be moved but not copied, while std::function needs a
          // copyable callable; the shared pointer bridges the two.
          auto held = std::make_shared<decltype(handler)>(std::move(handler));
          std::lock_guard lock(mutex);
          complete = [held] {
            // Resumes the coroutine on its own executor instead of inside release(), which may be
            // called from anywhere.
            auto executor = asio::get_associated_executor(*held);
            asio::post(executor, [held] { (*held)(); });
          };
        },
        asio::use_awaitable);
  }
};

TEST_F(AttachedFixture, AWorkerStuckPastItsAbortDoesNotHoldTheRun) {
  auto s = service();
  auto stuck = std::make_shared<StuckCall>();
  // Shared with the worker, because the worker goes on after the run has returned.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  s.workers = {[stuck, finished](common::rt::CancellationToken) -> asio::awaitable<WorkerResult> {
    co_await stuck->wait();
    finished->store(true);
    co_return WorkerResult{};
  }};
  auto running = spawn(attached::run(std::move(s), token, runtime, device()));
  token.cancel();
  poll();
  // Two waits of the same length pass: the first for the worker to stop by itself, the second for
  // it to end after its abort. Then the run logs a warning and goes on without it.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(clock->wait_for_sleeper(clock->now() + kDrainWait));
    clock->advance(kDrainWait);
    poll();
  }
  auto ended = finish(running);
  EXPECT_TRUE(ended) << text(ended);
  EXPECT_TRUE(capture->contains("VPN worker did not stop after its abort"));
  EXPECT_EQ(trail->all(), (std::vector<std::string>{"forwarder", "transport"}));
  // Completes the call at last, so the worker's coroutine runs to its end and is not left
  // suspended when the test is over.
  stuck->release();
  for (int i = 0; i < 1000 && !finished->load(); ++i) poll();
  EXPECT_TRUE(finished->load()) << "the worker ends on its own later";
}

// A Home client's run without a device, as the mesh-only session runs it: the host loop, the
// renewal worker following the run's acceptance count, the running status; at the end the
// client's authorization is revoked.
TEST_F(AttachedFixture, AHomeClientOnItsHomeNetworkRunsWithoutADeviceAndRevokesItsAuthorization) {
  auto s = service(false);
  // A client admits no devices itself, so it runs without the gateway's admission state.
  s.context.gateway_admission = nullptr;
  // The endpoint's deadline lies an hour ahead on the fixture's clock, which this test does not
  // advance, so the authorization cannot expire and only the end of the run can revoke it.
  auto authorization = admission::home_authorization::HomeAuthorizationInner::create(
      grant(1, 2), AdmittedEndpoint{.deadline = clock->now() + 1h, .session_key = {}, .link = nullptr}, true, clock);
  s.context.home_client_authorization = authorization;
  // Filled by reference from inside the renewal worker; finish() waits for the run, and so for
  // this worker, before the variable goes out of scope.
  std::shared_ptr<const Acceptances> followed;
  s.renewal = [&followed, trail = trail](common::rt::CancellationToken t,
                                         std::shared_ptr<const Acceptances> acceptances) -> asio::awaitable<WorkerResult> {
    followed = acceptances;
    co_await t.cancelled();
    trail->add("renewal");
    co_return WorkerResult{};
  };
  auto running = spawn(mesh_only::run(std::move(s), token, runtime));
  poll();
  EXPECT_EQ(runtime->snapshot().message,
            "On your home network. Home access isn't needed here, and file sharing stays on.");
  ASSERT_TRUE(followed) << "the renewal worker runs";
  // No renewal has been accepted yet, so the count that the worker follows starts at zero.
  EXPECT_EQ(followed->snapshot().first, 0u);
  EXPECT_FALSE(authorization->revocation().is_cancelled());
  token.cancel();
  auto ended = finish(running);
  EXPECT_TRUE(ended) << text(ended);
  EXPECT_TRUE(authorization->revocation().is_cancelled());
  EXPECT_EQ(trail->all(), (std::vector<std::string>{"renewal", "transport"})) << "no device to retire on or shut";
}

// A Home client's run without its authorization is refused at the set-up, before its renewal
// worker; what started stops. (A client configuration without its host's identity does not pass
// validation, so the run never sees one.)
TEST_F(AttachedFixture, AHomeClientRunWithoutItsAuthorizationIsRefused) {
  // A valid client configuration, but the context gets no authorization, which is what the set-up
  // asks for before it starts the renewal.
  auto s = service(false);
  s.context.gateway_admission = nullptr;
  bool renewed = false;
  s.renewal = [&renewed](common::rt::CancellationToken, std::shared_ptr<const Acceptances>) -> asio::awaitable<WorkerResult> {
    renewed = true;
    co_return WorkerResult{};
  };
  auto running = spawn(mesh_only::run(std::move(s), token, runtime));
  EXPECT_EQ(text(finish(running)), "service state error: Home client authorization is unavailable");
  EXPECT_FALSE(renewed);
  EXPECT_EQ(trail->all(), (std::vector<std::string>{"transport"}));
  EXPECT_EQ(runtime->snapshot().phase, status::kStopped) << "no running status";
}

// The workers of a Home host: the Home runtime's own (its device allowlist task applies the
// registry's confirmed devices to the run), the pairing worker and the directory worker all run
// under the run and stop with it.
TEST_F(AttachedFixture, AHostRunsItsHomeRuntimePairingAndDirectoryWorkers) {
  auto s = service();
  auto home = std::make_shared<home_runtime::HomeHostRuntime>();
  home->host_identity = relay_lib::crypto::asymmetric::encode_identity(relay_lib::crypto::asymmetric::generate_signing_key().second);
  home_runtime::DeviceRegistration phone;
  phone.client_identity = relay_lib::crypto::asymmetric::encode_identity(relay_lib::crypto::asymmetric::generate_signing_key().second);
  phone.display_name = "Phone";
  phone.pairing_id.fill(1);
  phone.confirmation_request_id.fill(2);
  phone.confirmed = true;
  // The registry maps a client identity to its registration, so the key and the record's own
  // client_identity must be the same value.
  home->device_registry =
      *home_runtime::DeviceRegistry::create(home->host_identity, "/state", {{phone.client_identity, phone}}, {});
  home->pairing = std::make_shared<home_runtime::PairingHost>();
  // The locks are pointers and need an object each; a single permit makes each of them exclusive.
  for (auto& lock : home->operation_locks) lock = std::make_shared<common::rt::Semaphore>(1);
  s.home_runtime = home;
  // Builds a worker that records its start and then waits for the stop. It records no end, so the
  // trail shows only that it was running.
  auto named = [trail = trail](std::string name) -> Worker {
    return [trail, name](common::rt::CancellationToken t) -> asio::awaitable<WorkerResult> {
      trail->add(name + " started");
      co_await t.cancelled();
      co_return WorkerResult{};
    };
  };
  s.pairing = named("pairing");
  s.directory = named("directory");
  // The phone must be absent before the run, or the same check after it would not prove that the
  // allowlist task added it. The two stars unwrap the optional lock guard and then the value
  // behind it.
  ASSERT_FALSE(admission::allowlist_admits(**state->device_allowlist.try_read(), phone.client_identity));
  auto running = spawn(attached::run(std::move(s), token, runtime, device()));
  poll();
  ASSERT_TRUE(home->state_snapshot()) << "the run attached its account state";
  EXPECT_EQ(home->state_snapshot()->run, state) << "held by the run's admission state";
  EXPECT_TRUE(admission::allowlist_admits(**state->device_allowlist.try_read(), phone.client_identity))
      << "the allowlist task applied the registry";
  // The enrollment task serves the run's queue: a confirmed pairing whose device session is
  // no longer bound cannot be committed and ends as failed.
  {
    namespace pairing = mesh_vpn::pairing::host;
    // Held while the pairing is set up and queued, so the enrollment task cannot see a half-filled
    // one. The block ends before the next poll, which lets that task work on the state.
    auto guard = pairing::lock_state(*home->pairing);
    pairing::ActivePairing active;
    // A full lifetime ahead on the pairing host's own clock, so the enrollment does not fail
    // merely because the invitation expired.
    active.deadline = home->pairing->clock->now() + pairing::kInvitationLifetime;
    pairing::PairingClient client;
    client.identity = phone.client_identity;
    client.pair_id.fill(3);
    client.approved = true;
    active.client = std::move(client);
    guard->active = std::move(active);
    ASSERT_TRUE(pairing::queue_enrollment(*home->pairing, *guard->active));
  }
  poll();
  EXPECT_EQ(mesh_vpn::pairing::host::current_snapshot(*home->pairing).state,
            mesh_vpn::pairing::host::PairingAuthorizationState(mesh_vpn::pairing::host::Failed{.kind = 0}));
  token.cancel();
  auto ended = finish(running);
  EXPECT_TRUE(ended) << text(ended);
  // The two workers may start in either order, so the steps are searched for by name instead of
  // comparing the whole trail.
  auto steps = trail->all();
  for (auto name : {"pairing started", "directory started"})
    EXPECT_NE(std::find(steps.begin(), steps.end(), name), steps.end()) << name;
  EXPECT_FALSE(home->state_snapshot()) << "reset at the end of the run";
}

// Turns the stop itself into an error, as a send that is cut off by the cancellation would.
asio::awaitable<WorkerResult> stops_with_error(common::rt::CancellationToken token) {
  co_await token.cancelled();
  co_return std::unexpected(VpnError::mesh("VPN send cancelled"));
}

// Runs one round of the race: it supervises a single worker while another thread cancels the run,
// and returns what the supervision decided.
asio::awaitable<WorkerResult> race_once(common::rt::CancellationToken run_token, asio::any_io_executor other) {
  Workers workers(co_await asio::this_coro::executor);
  // A child is cancelled together with the run token, so the worker can see the stop and end with
  // its error before the supervision has noticed the stop itself.
  const auto workers_token = run_token.child();
  workers.spawn(stops_with_error(workers_token));
  // Posted to the pool instead of called here, so the cancellation can arrive at any point while
  // supervise() is starting or waiting.
  asio::post(other, [run_token] { run_token.cancel(); });
  auto outcome = co_await supervise(workers, run_token);
  // The worker set lives in this coroutine's frame, so the workers are stopped before the frame
  // goes away.
  co_await stop_workers(workers, workers_token, *common::rt::Clock::steady());
  co_return outcome;
}

// The stop reaches a worker at once, which ends with an error because of it, on another thread
// than the supervision: the run still ends in success every time.
// The sharing link's mesh: a real engine on the road, no relay client behind it.
class RoadLinkMesh final : public sharing::link::LinkMesh {
 public:
  // Keeps a reference to the road, which must outlive this mesh and the engines it starts.
  RoadLinkMesh(support::TransferRoad& road, std::string own) : road_(road), own_(std::move(own)) {}
  std::string own_identity() const override { return own_; }
  bool host_endpoint_live(std::string_view, const SessionKey&) const override { return true; }
  std::optional<std::string> sharing_gateway() const override { return std::nullopt; }
  bool set_access_policy(std::vector<std::string>) override { return true; }
  common::Result<void, VpnError> drop_peer_session(const std::string&) override { return {}; }
  asio::awaitable<common::Result<void, VpnError>> send_to_host(std::string, std::vector<std::uint8_t>) override {
    co_return common::Result<void, VpnError>{};
  }
  common::Result<vantor_client_lib::file_transfer::FileTransferEngine, vantor_client_lib::file_transfer::FileTransferError>
  start_engine(common::rt::Receiver<vantor_client_lib::file_transfer::InboundFrame> frames,
               std::shared_ptr<vantor_client_lib::file_transfer::FileTransferEvents> events,
               vantor_client_lib::file_transfer::PeerSet peers,
               const vantor_client_lib::file_transfer::TransferTimings& timings) override {
    // The engine borrows the road's runtime without holding it, sends under this member's identity
    // and uses the road's clock. The callback reports no upload rate.
    vantor_client_lib::file_transfer::EngineRoad engine_road{.runtime = &road_.runtime(),
                                                             .runtime_holder = nullptr,
                                                             .sender = road_.sender_for(own_),
                                                             .upload_rate = [] { return std::optional<std::uint64_t>(); },
                                                             .clock = road_.clock()};
    return vantor_client_lib::file_transfer::engine::start(std::move(engine_road), own_, std::move(frames),
                                                           std::move(events), std::move(peers), timings);
  }

 private:
  support::TransferRoad& road_;
  std::string own_;
};

// A Home member's run starts its sharing link beside the workers; the link attaches to the
// member's sharing session, learns how the run ended (16 after an access denial, else 15) and
// detaches before the transport stops.
TEST_F(AttachedFixture, AMembersSharingLinkRunsWithTheRunAndLearnsHowItEnded) {
  // Created before the road that uses it, so it is destroyed after it.
  auto pool = common::rt::Runtime::create({.name = "link-run", .worker_threads = 1, .blocking_threads = 1}).value();
  support::TransferRoad road(*pool);
  struct Case {
    std::optional<VpnError> renewal_failure;
    std::uint8_t reason;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 15},
      {VpnError::home_rejected({.kind = HomeRefusalReason::Kind::AccessDenied, .detail = 0}, "denied"), 16},
  };
  for (const auto& c : cases) {
    // Each case needs its own token: the first one cancels it, and a run started with a cancelled
    // token would stop at once.
    common::rt::CancellationToken run_token;
    lanes = mesh::engine::MeshEngine::new_lanes();
    auto s = service(false);
    s.context.gateway_admission = nullptr;
    s.context.home_client_authorization = admission::home_authorization::HomeAuthorizationInner::create(
        grant(1, 2), AdmittedEndpoint{.deadline = clock->now() + 1h, .session_key = {}, .link = nullptr}, true, clock);
    auto renewal_started = std::make_shared<std::atomic<bool>>(false);
    // The test's signal for the renewal to fail. It is given only after the link has attached, so
    // the failure always meets a link that is running.
    auto go = std::make_shared<common::rt::CancellationToken>();
    s.renewal = [c, renewal_started, go](common::rt::CancellationToken t,
                                         std::shared_ptr<const Acceptances>) -> asio::awaitable<WorkerResult> {
      renewal_started->store(true);
      (void)co_await common::rt::select_biased(t.cancelled(), go->cancelled());
      // Returns the failure only when the signal came first; once the run is being stopped the
      // worker ends in success. In the case without a failure the signal is never given.
      if (c.renewal_failure && !t.is_cancelled()) co_return std::unexpected(*c.renewal_failure);
      co_await t.cancelled();
      co_return WorkerResult{};
    };
    support::TestDevice member;
    auto sharing_session = sharing::session::SharingSession::create({});
    // The sending ends stay in the loop body until the case is over, so the link's lanes stay open
    // while it runs, though nothing is sent on them.
    auto [directory_tx, directory_rx] = common::rt::bounded_channel<sharing::link::DirectoryMessage>(16);
    auto [frames_tx, frames_rx] = common::rt::bounded_channel<vantor_client_lib::file_transfer::InboundFrame>(128);
    auto end = std::make_shared<sharing::link::LinkEndCell>();
    s.sharing_link = sharing::link::SharingLinkConfig{.host_identity = *s.config->gateway_identity,
                                                      .session = sharing_session,
                                                      .mesh = std::make_shared<RoadLinkMesh>(road, member.identity()),
                                                      .directory_lane = std::move(directory_rx),
                                                      .file_transfer_lane = std::move(frames_rx),
                                                      .revision_cell = std::make_shared<sharing::link::DirectoryState>(),
                                                      .link_end = end,
                                                      .sharing_flag = 1,
                                                      .runtime = pool.get()};
    auto running = spawn(mesh_only::run(std::move(s), run_token, runtime));
    // The generation leaves zero when the link attaches. The link also works on the pool's
    // threads, so each round sleeps a little to let them run.
    for (int i = 0; i < 20000 && sharing_session->generation() == 0; ++i) {
      poll();
      std::this_thread::sleep_for(100us);
    }
    ASSERT_NE(sharing_session->generation(), 0u) << "the link attached";
    // No directory message was sent, so the session gets no further than waiting for one.
    EXPECT_EQ(sharing_session->snapshot()->status, sharing::session::SharingStatus::AwaitingDirectory);
    // Ends the run in the way the case asks for: by the renewal's access denial, expected as
    // reason 16, or by the caller's stop, expected as reason 15.
    if (c.renewal_failure) {
      go->cancel();
    } else {
      run_token.cancel();
    }
    auto ended = finish(running);
    EXPECT_EQ(ended.has_value(), !c.renewal_failure) << text(ended);
    EXPECT_EQ(end->get(), c.reason);
    EXPECT_EQ(sharing_session->generation(), 0u) << "the link detached with the run";
    EXPECT_EQ(sharing_session->snapshot()->status, sharing::session::SharingStatus::Ended);
  }
  pool->shutdown(10s);
}

TEST(AttachedSupervision, AStopRacingAWorkersErrorIsAlwaysSuccess) {
  // Two threads let the cancellation run beside the supervision; with one thread the two could
  // never overlap.
  asio::thread_pool pool(2);
  // A single round may miss the narrow moment in which the worker's error is seen before the stop,
  // so the race is repeated many times.
  for (int i = 0; i < 1000; ++i) {
    common::rt::CancellationToken run_token;
    auto ended = asio::co_spawn(pool, race_once(run_token, pool.get_executor()), asio::use_future).get();
    ASSERT_TRUE(ended) << "run " << i << ": " << ended.error().text();
  }
  pool.join();
}

}  // namespace attached_test
}  // namespace mesh_vpn::service::attached
