/*
 * Owns the runtime of the VPN backend and starts, stops and reports on its two long tasks, the VPN
 * run and the host registration. Each task is a coroutine on the runtime with a cancellation token
 * in a slot of the shared run state; a filled slot refuses a second start. A gateway run needs the
 * Home host runtime, which start_registration assembles, so registration has to come first on a
 * host. The pairing and access calls work on that same Home runtime. The run-state mutex guards
 * the slots and home_mutex_ guards the Home runtime; where both are held, the run-state mutex is
 * taken first.
 */
#include "mesh_vpn/controller/controller.h"

#include <algorithm>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "common/log.h"
#include "common/result.h"
#include "common/rt/runtime.h"
#include "mesh_vpn/admission/password_access.h"
#include "mesh_vpn/home_runtime/home_runtime.h"
#include "mesh_vpn/host_pairing/registration_api.h"
#include "mesh_vpn/home_runtime/password_access.h"
#include "mesh_vpn/sharing/storage/download_folder.h"
#include "relay_lib/pow/producer.h"

namespace mesh_vpn::controller {

namespace asio = boost::asio;
namespace log = common::log;

namespace {

constexpr std::string_view kTarget = "mesh_vpn::controller";
// A host holds a handful of relay connections: more shards than that would only idle.
constexpr std::size_t kDefaultShardCap = 4;

// Takes its inputs by value and shares ownership of the run state, so the coroutine does not
// depend on the controller object to finish its bookkeeping.
asio::awaitable<void> run_task(RunBody body, RunInputs inputs, std::shared_ptr<VpnController::RunState> run_state) {
  // Copied out first because `inputs` is moved into the body, while the end of the run still needs
  // these three.
  auto token = inputs.token;
  auto status = inputs.status;
  auto sharing = inputs.sharing;
  common::Result<void, VpnError> outcome;
  try {
    outcome = co_await body(std::move(inputs));
  } catch (const std::exception& e) {
    // A body must report through its result; a thrown failure still ends the run cleanly.
    outcome = std::unexpected(VpnError::from_message(e.what()));
  }
  sharing->refresh();
  // The final status and the emptied slot change under one lock. Otherwise stop() could write
  // "Stopping VPN" over a finished run, or a new start could have its status overwritten by the
  // old one.
  std::lock_guard lock(run_state->mutex);
  VpnController::finish_run(*status, token.is_cancelled(), outcome);
  run_state->slots.run.reset();
}

// Runs the registration body to its end. A failure is logged and the observer notified, but the
// run status is left alone, since a VPN run may be going on beside it.
asio::awaitable<void> registration_task(RegistrationBody body, RegistrationInputs inputs) {
  // Kept apart because `inputs` is gone once the body has been called.
  auto status = inputs.status;
  common::Result<void, VpnError> outcome;
  try {
    outcome = co_await body(std::move(inputs));
  } catch (const std::exception& e) {
    outcome = std::unexpected(VpnError::from_message(e.what()));
  }
  if (!outcome) {
    log::error(kTarget, "Ostrevane registration API stopped", {{"error", outcome.error().text()}});
    status->notify_observer();
  }
}

}  // namespace

asio::awaitable<common::Result<void, VpnError>> account_registration(RegistrationInputs inputs) {
  // Named before it is awaited: g++ 12 destroys an aggregate temporary of a co_await
  // expression twice.
  host_pairing::RegistrationApiInputs task{
      .pairing = std::move(inputs.pairing),
      .signing_key = std::move(inputs.signing_key),
      .config = inputs.config.shared(),
      .status = std::move(inputs.status),
      .token = std::move(inputs.token),
      .website = std::move(inputs.website),
      .runtime = inputs.runtime,
  };
  co_return co_await host_pairing::registration_api(std::move(task));
}

// With shards left at 0 the count follows the machine: 16 hardware threads give 4, 2 give 2, and
// an unknown count, reported as 0, gives 1. A nonzero option is taken as it is, above the cap too.
common::Result<std::unique_ptr<VpnController>, VpnError> VpnController::create(Options options) {
  // A packet crosses several tasks on its way through the host. On a pool of workers nearly every
  // step is a hand-off to another thread; on shards the steps of one connection run to completion
  // on its thread, and the host's other connections run beside it on the others.
  const std::size_t shards = options.shards != 0
                                 ? options.shards
                                 : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kDefaultShardCap);
  // Proof-of-work jobs hold blocking threads for as long as a hash takes, one per mining permit: the
  // pool keeps its usual two for file and password work beside them.
  auto runtime = common::rt::Runtime::create({.name = "mesh-vpn",
                                              .shards = shards,
                                              .blocking_threads = 2 + relay_lib::pow::producer::kMiningPermits});
  if (!runtime) return std::unexpected(VpnError::state("cannot create runtime: " + runtime.error()));
  return std::unique_ptr<VpnController>(new VpnController(std::move(options), std::move(*runtime)));
}

// Starts the sharing service and the download cleanup at once, before any VPN run. The sharing
// callback captures the status object itself, not `this`, so it does not depend on the
// controller's lifetime.
VpnController::VpnController(Options options, std::unique_ptr<common::rt::Runtime> runtime)
    : body_(std::move(options.body)),
      registration_(std::move(options.registration)),
      website_(std::move(options.website)),
      shutdown_grace_(options.shutdown_grace),
      runtime_(std::move(runtime)),
      run_state_(std::make_shared<RunState>()),
      status_(status::VpnRuntimeState::create()),
      sharing_(sharing::HomeSharingService::create([status = status_] { status->notify_observer(); })) {
  asio::co_spawn(runtime_->executor(), sharing::HomeSharingService::run(sharing_), asio::detached);
  // Goes to the blocking pool so that file work does not hold up the connections on a shard.
  asio::post(runtime_->blocking_executor(),
             [folder = std::move(options.download_folder)] { mesh_vpn::sharing::storage::download_folder::remove_unfinished(folder); });
}

// Order matters here: cancel both tasks, take the runtime away from new starts, close sharing,
// then shut the runtime down.
VpnController::~VpnController() {
  // stop() locks the run-state mutex itself, so it is called before the block that locks it.
  stop();
  std::unique_ptr<common::rt::Runtime> runtime;
  {
    std::lock_guard lock(run_state_->mutex);
    if (run_state_->slots.registration) run_state_->slots.registration->cancel();
    // Moved out under the lock, so a later start finds no runtime and is refused. The shutdown
    // then happens without the lock, which run_task needs to finish.
    runtime = std::move(runtime_);
  }
  sharing_->close();
  // Threads that outlast the grace keep the runtime's state alive until they end.
  if (runtime) runtime->shutdown(shutdown_grace_);
}

common::Result<void, VpnError> VpnController::start(config::ValidatedConfig config) {
  std::shared_ptr<home_runtime::HomeHostRuntime> home;
  if (config->mode == config::VpnMode::Gateway) {
    // Held just long enough to copy the pointer and released before the run-state lock, so the two
    // are not nested in the opposite order to start_registration.
    std::lock_guard lock(home_mutex_);
    if (!home_runtime_) return std::unexpected(VpnError::state("Home host runtime is not configured"));
    home = home_runtime_;
  }
  // Applied before the run-state check: a refused start still takes the profile's visibility.
  if (config->home_client) sharing_->set_visibility(config->home_client->sharing_visibility);
  common::rt::CancellationToken token;
  {
    std::lock_guard lock(run_state_->mutex);
    // The slot stays filled until run_task ends, so a run that is still stopping also blocks a new
    // one.
    if (run_state_->slots.run) return std::unexpected(VpnError::state("VPN is already running or stopping"));
    if (!runtime_ || !body_) return std::unexpected(VpnError::state("backend runtime is unavailable"));
    status_->reset_for_run();
    status_->set_status_text(status::kStarting, "Preparing VPN connection");
    // Filled before the coroutine is spawned, so a second start is refused even if the first has
    // not begun to execute. The slot and the inputs hold copies of one token, and stop() cancels
    // through the slot.
    run_state_->slots.run = token;
  }
  RunInputs inputs{std::move(config), token, status_, std::move(home), sharing_, runtime_.get()};
  asio::co_spawn(runtime_->executor(), run_task(body_, std::move(inputs), run_state_), asio::detached);
  return {};
}

// Asks the run to end and returns without waiting; run_task clears the slot later. Without a run
// it does nothing, so repeated calls are harmless.
void VpnController::stop() {
  std::lock_guard lock(run_state_->mutex);
  if (!run_state_->slots.run) return;
  status_->set_status_text(status::kStopping, "Stopping VPN");
  run_state_->slots.run->cancel();
}

bool VpnController::is_running() const {
  std::lock_guard lock(run_state_->mutex);
  return run_state_->slots.run.has_value();
}

// Turns the outcome into the final status. Success comes first, even if the run was cancelled;
// then a failed Windows cleanup, then a cancelled run, then any other failure. run_task calls it
// with the run-state mutex held.
void VpnController::finish_run(status::VpnRuntimeState& status, bool cancelled,
                               const common::Result<void, VpnError>& outcome) {
  if (outcome) {
    status.set_status_text(status::kStopped, "Stopped");
    return;
  }
  const VpnError& error = outcome.error();
  const KernelForwardingError* forwarding = error.kernel_forwarding_error();
  // Tested ahead of `cancelled`, so a cleanup failure stays visible as an error even when the user
  // asked for the stop.
  const bool cleanup_failed = forwarding != nullptr && forwarding->kind == KernelForwardingError::Kind::WindowsCleanup;
  if (cleanup_failed) {
    log::error(kTarget, "Windows native forwarding did not finish cleanup", {{"error", error.text()}});
    status.set_status_error(error);
  } else if (cancelled) {
    // The stop the user asked for ends the run's waits with their cancellation, which the
    // runtime reports as a state error ("startup cancelled"): that is the stop itself, no
    // warning. A fault of another kind met while stopping stays a warning.
    if (error.kind() == VpnError::Kind::State) {
      log::info(kTarget, "VPN stopped during cleanup", {{"error", error.text()}});
    } else {
      log::warn(kTarget, "VPN stopped during cleanup", {{"error", error.text()}});
    }
    status.set_status_text(status::kStopped, "Stopped");
  } else {
    log::error(kTarget, "VPN failed", {{"error", error.text()}});
    status.set_status_error(error);
  }
}

// Hands out shared ownership, so callers can go on using the Home runtime after the lock is
// released.
common::Result<std::shared_ptr<home_runtime::HomeHostRuntime>, DevicePairingRefusal> VpnController::home_runtime() const {
  std::lock_guard lock(home_mutex_);
  if (!home_runtime_) return std::unexpected(DevicePairingRefusal::host_stopped());
  return home_runtime_;
}

// Copies the pointer under the lock and takes the snapshot outside it. No Home runtime and a
// runtime without pairing both give an empty result.
std::optional<pairing::host::PairingSnapshot> VpnController::pairing_state_snapshot() const {
  std::shared_ptr<home_runtime::HomeHostRuntime> home;
  {
    std::lock_guard lock(home_mutex_);
    home = home_runtime_;
  }
  if (!home || !home->pairing) return std::nullopt;
  return pairing::host::current_snapshot(*home->pairing);
}

common::Result<void, DevicePairingRefusal> VpnController::cancel_pairing(const pairing::host::InvitationId& invitation_id) {
  auto home = home_runtime();
  if (!home || !(*home)->pairing) return std::unexpected(DevicePairingRefusal::host_stopped());
  // A cancellation that does not go through is reported as "changed", and the observer is then not
  // notified.
  if (!pairing::host::cancel_invitation(*(*home)->pairing, invitation_id)) return std::unexpected(DevicePairingRefusal::changed());
  status_->notify_observer();
  return {};
}

// Applies one decision to a pairing and returns the snapshot that follows from it. Every failure
// of the decision itself becomes the "changed" refusal, and observers hear of successful decisions
// only.
common::Result<pairing::host::PairingSnapshot, DevicePairingRefusal> VpnController::decide_pairing(
    const pairing::host::PairId& pair_id, const pairing::host::PairingDecision& decision) {
  auto home = home_runtime();
  if (!home || !(*home)->pairing) return std::unexpected(DevicePairingRefusal::host_stopped());
  auto decided = pairing::host::decide(*(*home)->pairing, pair_id, decision);
  if (!decided) return std::unexpected(DevicePairingRefusal::changed());
  status_->notify_observer();
  return std::move(*decided);
}

boost::asio::awaitable<status::LinkedAccount> VpnController::next_completed_link() const {
  // The state outlives this frame's caller only through the handle held here.
  const std::shared_ptr<status::HostPairingState> pairing = status_->host_pairing();
  co_return co_await host_pairing::completed_link(*pairing);
}

common::Result<PasswordAccessSummary, DevicePairingRefusal> VpnController::password_access_summary() const {
  auto home = home_runtime();
  if (!home) return std::unexpected(home.error());
  PasswordAccessSummary summary;
  // Reports whether a verifier is set, not the password or the verifier itself.
  summary.configured = (*home)->access_password->has_verifier();
  summary.host_address = home_runtime::password_access::host_address(**home);
  return summary;
}

common::Result<bool, DevicePairingRefusal> VpnController::file_sharing_enabled() const {
  auto home = home_runtime();
  if (!home) return std::unexpected(home.error());
  return (*home)->file_sharing->snapshot().first;
}

// Prepares the Home host, then the pairing configuration, and spawns the task last. The lock is
// held throughout, so two callers cannot both get past the slot test.
common::Result<void, VpnError> VpnController::start_registration(std::filesystem::path home_state_directory,
                                                                 config::ValidatedConfig config,
                                                                 storage::identity::SigningKey signing_key) {
  std::lock_guard lock(run_state_->mutex);
  if (run_state_->slots.registration) {
    return std::unexpected(VpnError::state("Ostrevane registration API is already running"));
  }
  if (!runtime_ || !registration_) return std::unexpected(VpnError::state("backend runtime is unavailable"));
  // Receives its own copy of the signing key; the original is moved into the task's inputs further
  // down, so this call has to come first.
  if (auto ok = configure_home_host(home_state_directory, config, signing_key); !ok) return ok;
  if (auto ok = pairing_configuration::configure(*status_->host_pairing(), home_state_directory); !ok) return ok;
  common::rt::CancellationToken token;
  // Filled after both configuration steps have succeeded, so an early return leaves the slot
  // empty.
  run_state_->slots.registration = token;
  RegistrationInputs inputs{status_->host_pairing(), std::move(signing_key), std::move(config), token, status_, website_,
                            runtime_.get()};
  asio::co_spawn(runtime_->executor(), registration_task(registration_, std::move(inputs)), asio::detached);
  return {};
}

common::Result<void, VpnError> VpnController::configure_home_host(const std::filesystem::path& home_state_directory,
                                                                  const config::ValidatedConfig& config,
                                                                  storage::identity::SigningKey signing_key) {
  // Created before home_mutex_ is taken, so a failure here never touches the Home runtime.
  auto client = host_pairing::website_client::WebsiteClient::create(website_);
  if (!client) return std::unexpected(VpnError::state("cannot create Ostrevane reporting client"));
  home_runtime::ReportingClient reporting{std::move(*client), std::make_shared<const std::string>(website_.origin)};
  std::lock_guard lock(home_mutex_);
  // The Home runtime is set up once and not replaced, because callers of home_runtime() may still
  // hold it.
  if (home_runtime_) return std::unexpected(VpnError::state("Home host runtime is already configured"));
  auto runtime =
      home_runtime::assemble(
          {home_state_directory, config, std::move(signing_key), status_, std::move(reporting), runtime_.get()});
  if (!runtime) return std::unexpected(runtime.error());
  // Stored after assembly has succeeded; until then gateway starts and pairing calls keep
  // reporting that there is no host.
  home_runtime_ = std::move(*runtime);
  return {};
}

std::optional<status::PendingAccountPairing> VpnController::pending_account_pairing() const {
  return status_->host_pairing()->pending_account_pairing(std::chrono::system_clock::now());
}

}  // namespace mesh_vpn::controller
