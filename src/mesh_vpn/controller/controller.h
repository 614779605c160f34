// VpnController: the one object through which the host starts, stops and observes VPN runs. It
// owns the VPN runtime (worker threads named "mesh-vpn"), the run state, the status record and
// the Home sharing service; a run is the run body (given as a value) executed as a task on that
// runtime.
//
//   auto controller = controller::VpnController::create({.body = service_start});
//   (*controller)->set_status_observer([&] { wake(); });
//   if (auto ok = (*controller)->start(checked); !ok) log(ok.error());  // returns at once
//   (*controller)->stop();
//
// Include only in Asio users: the run body is a coroutine.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/cancellation.h"
#include "mesh_vpn/config/validated.h"
#include "mesh_vpn/controller/sharing.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/controller/refusal.h"
#include "mesh_vpn/host_pairing/website_client.h"
#include "mesh_vpn/pairing/host.h"
#include "mesh_vpn/status.h"
#include "mesh_vpn/storage/identity.h"

namespace common::rt {
class Runtime;
}

namespace mesh_vpn::home_runtime {
class HomeHostRuntime;  // the Home host runtime, attached by the registration start
}

namespace mesh_vpn::controller {

// What the administration shows of Home access by password.
struct PasswordAccessSummary {
  bool configured = false;                  // the Home runtime holds an access-password verifier
  std::optional<std::string> host_address;  // this host's Home host address; none when it cannot be encoded
  friend bool operator==(const PasswordAccessSummary&, const PasswordAccessSummary&) = default;
};

// What one VPN run is given.
struct RunInputs {
  config::ValidatedConfig config;
  common::rt::CancellationToken token;
  std::shared_ptr<status::VpnRuntimeState> status;
  std::shared_ptr<home_runtime::HomeHostRuntime> home_runtime;  // gateway runs only
  std::shared_ptr<sharing::HomeSharingService> sharing;
  // The VPN runtime the run executes on (the relay client is made on it).
  common::rt::Runtime* runtime = nullptr;
};

// The VPN run body: runs until it ends by itself or its token is cancelled.
using RunBody = std::function<boost::asio::awaitable<common::Result<void, VpnError>>(RunInputs)>;

// What the registration task is given: it runs for the life of the controller.
struct RegistrationInputs {
  std::shared_ptr<status::HostPairingState> pairing;
  storage::identity::SigningKey signing_key;
  config::ValidatedConfig config;
  common::rt::CancellationToken token;
  std::shared_ptr<status::VpnRuntimeState> status;
  // The product website; the task builds its client from these (with the pairing request
  // timeout, 55 s).
  host_pairing::website_client::Settings website;
  // The VPN runtime the task runs on (its blocking pool does the task's file work).
  common::rt::Runtime* runtime = nullptr;
};

// The host's account-registration service against the product website.
using RegistrationBody = std::function<boost::asio::awaitable<common::Result<void, VpnError>>(RegistrationInputs)>;

// The account registration API task (host_pairing::registration_api) over the inputs.
boost::asio::awaitable<common::Result<void, VpnError>> account_registration(RegistrationInputs inputs);

// The product website that the Home host reports to.
inline constexpr std::string_view kProductWebsiteOrigin = "https://account.ostrevane.com";

class VpnController {
 public:
  struct Options {
    RunBody body;
    RegistrationBody registration = account_registration;
    // The reporting client of the Home host runtime: no proxy, no redirects, 10 s to connect,
    // 20 s for a request.
    host_pairing::website_client::Settings website{.origin = std::string(kProductWebsiteOrigin),
                                                   .connect_timeout = std::chrono::seconds(10),
                                                   .request_timeout = std::chrono::seconds(20),
                                                   .trusted_roots_pem = std::nullopt};
    std::size_t shards = 0;  // single-threaded loops of the runtime; 0: one per processor, at most 4
    // The time the runtime's tasks get when the controller goes.
    std::chrono::steady_clock::duration shutdown_grace = std::chrono::seconds(5);
    // The folder that received files land in; none: the user's Downloads folder. Its partial
    // files left by stopped transfers are swept once when the controller is created.
    std::optional<std::filesystem::path> download_folder = std::nullopt;
  };

  // `State` "cannot create runtime: ..." when the runtime cannot be built. Starts the sweep of the
  // download folder's unfinished downloads on the blocking pool; nothing waits for it.
  static common::Result<std::unique_ptr<VpnController>, VpnError> create(Options options);
  // Stops a run still going, cancels the registration and shuts the runtime down within the grace.
  ~VpnController();
  VpnController(const VpnController&) = delete;
  VpnController& operator=(const VpnController&) = delete;

  // Starts one run of the checked configuration as a task and returns at once. `State` errors:
  // "Home host runtime is not configured", "VPN is already running or stopping", "backend
  // runtime is unavailable".
  common::Result<void, VpnError> start(config::ValidatedConfig config);
  // Asks the current run, if any, to end: "Stopping VPN", then its token is cancelled.
  void stop();
  bool is_running() const;

  status::VpnRuntimeSnapshot status_snapshot() const { return status_->snapshot(); }
  void set_status_observer(status::VpnRuntimeState::Observer observer) { status_->set_observer(std::move(observer)); }
  const std::shared_ptr<status::VpnRuntimeState>& status() const { return status_; }
  const std::shared_ptr<sharing::HomeSharingService>& sharing() const { return sharing_; }

  // Builds and attaches the Home host runtime for `home_state_directory` from the checked
  // configuration and the signing key the host start loaded, configures the host pairing state
  // and starts the registration task; returns at once. `State` "Ostrevane registration API is
  // already running" for a second call (also after the task ended), "backend runtime is
  // unavailable", "pairing state directory must be absolute"; assembly errors as they are. A
  // task that ends with an error is logged (ERROR "Ostrevane registration API stopped") and the
  // status observer notified.
  common::Result<void, VpnError> start_registration(std::filesystem::path home_state_directory,
                                                                 config::ValidatedConfig config,
                                                                 storage::identity::SigningKey signing_key);
  // Builds the reporting client (`State` "cannot create Ostrevane reporting client"), assembles
  // the Home host runtime and fills the slot; `State` "Home host runtime is already configured"
  // when one is attached. Nothing is attached unless every step succeeds.
  common::Result<void, VpnError> configure_home_host(const std::filesystem::path& home_state_directory,
                                                                  const config::ValidatedConfig& config,
                                                                  storage::identity::SigningKey signing_key);

  common::Result<std::shared_ptr<home_runtime::HomeHostRuntime>, DevicePairingRefusal> home_runtime() const;
  // The attached Home runtime's pairing as the administration shows it (a due pairing expired
  // first, its change signalled); none while no Home runtime is attached.
  std::optional<pairing::host::PairingSnapshot> pairing_state_snapshot() const;
  // The administrator's cancel of the open invitation `invitation_id`, then the runtime-state
  // observer told. `host_stopped` without a pairing host; `changed` when the pairing host refuses
  // (the invitation is no longer the open one).
  common::Result<void, DevicePairingRefusal> cancel_pairing(const pairing::host::InvitationId& invitation_id);
  // The administrator's decision on the comparison `pair_id`, then the observer told; the new
  // snapshot. Refusals as cancel_pairing's (`changed`: another pairing, or the digest differs).
  common::Result<pairing::host::PairingSnapshot, DevicePairingRefusal> decide_pairing(
      const pairing::host::PairId& pair_id, const pairing::host::PairingDecision& decision);
  // The next completed account link, taken from the host pairing state's linked slot (waits for
  // one; registers on the slot's wake signal before each look, so no link is missed).
  boost::asio::awaitable<status::LinkedAccount> next_completed_link() const;
  // `host_stopped` until a Home runtime is attached.
  common::Result<PasswordAccessSummary, DevicePairingRefusal> password_access_summary() const;
  // The Home runtime's current file-sharing switch; `host_stopped` until one is attached.
  common::Result<bool, DevicePairingRefusal> file_sharing_enabled() const;
  // The pending account-linking request while its local deadline lies in the future.
  std::optional<status::PendingAccountPairing> pending_account_pairing() const;

  // The final status and log event of a run that ended (with the run-state lock held).
  static void finish_run(status::VpnRuntimeState& status, bool cancelled, const common::Result<void, VpnError>& outcome);

  struct RunSlots {
    std::optional<common::rt::CancellationToken> run;
    std::optional<common::rt::CancellationToken> registration;
  };
  struct RunState {
    std::mutex mutex;
    RunSlots slots;
  };

 private:
  VpnController(Options options, std::unique_ptr<common::rt::Runtime> runtime);

  RunBody body_;
  RegistrationBody registration_;
  host_pairing::website_client::Settings website_;
  std::chrono::steady_clock::duration shutdown_grace_;
  std::unique_ptr<common::rt::Runtime> runtime_;
  std::shared_ptr<RunState> run_state_;
  std::shared_ptr<status::VpnRuntimeState> status_;
  mutable std::mutex home_mutex_;
  std::shared_ptr<home_runtime::HomeHostRuntime> home_runtime_;
  std::shared_ptr<sharing::HomeSharingService> sharing_;
};

}  // namespace mesh_vpn::controller
