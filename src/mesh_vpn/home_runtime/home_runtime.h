// The Home host runtime: the long-lived Home services of a host that serves Home devices (the
// website client, the device registry, the device-pairing state, the access-password verifier,
// the file-sharing switch), built once per process by the registration start and attached to
// the controller's Home runtime slot.
//
//   auto runtime = home_runtime::assemble({state_dir, checked, signing_key, controller.status(), website});
//   bool sharing = (*runtime)->file_sharing->snapshot().first;
//   auto run_config = home_runtime::run_configuration(**runtime, std::move(config));
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/rt/semaphore.h"
#include "common/rt/watch.h"
#include "mesh_vpn/config/validated.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/home_runtime/device_registry.h"
#include "mesh_vpn/mesh/host_reporting/report_state.h"
#include "mesh_vpn/pairing/host.h"
#include "mesh_vpn/status.h"
#include "mesh_vpn/storage/identity.h"

namespace mesh_vpn::host_pairing::website_client {
class WebsiteClient;
}
namespace mesh_vpn::admission::password_access {
class PasswordAccess;
}
namespace mesh_vpn::admission {
class AdmissionState;
}
namespace common::rt {
class Runtime;
}

namespace mesh_vpn::home_runtime {

// The device-pairing host of the host (pairing/host.h).
using PairingHost = pairing::host::PairingHost;

// The product website's client: no proxy, no redirects, 10 s to connect, 20 s a request.
struct ReportingClient {
  std::shared_ptr<host_pairing::website_client::WebsiteClient> http;
  std::shared_ptr<const std::string> origin;  // "https://" and the website's host
};

// What a VPN run attaches to the Home runtime, in the order its writer fills it; the Home
// modules that write it give the fields their meaning.
struct HomeRuntimeAttachment {
  std::vector<std::uint8_t> identity_path;
  std::uint8_t account_link = 0;
  std::optional<std::string> display_name;
  std::array<std::uint8_t, 16> host_id{};
  // The run's handle, its admission state: compared by identity, and what the allowlist of the
  // run is applied to.
  std::shared_ptr<admission::AdmissionState> run;
  bool linked = false;
  std::optional<std::array<std::uint8_t, 16>> linked_host_id;
};

class HomeHostRuntime {
 public:
  std::filesystem::path state_directory;      // absolute
  storage::identity::SigningKey signing_key;  // the host's signing key, as the host start loaded it
  std::string host_identity;                  // public identity text of the host's signing key
  std::shared_ptr<PairingHost> pairing;
  std::shared_ptr<DeviceRegistry> device_registry;
  // Device-pairing changes: every device-pairing service holds a sender, the administration's
  // device-pairing request subscribes.
  std::shared_ptr<common::rt::Watch<std::uint64_t>> device_pairing;
  ReportingClient reporting;
  // What the last host report gave; its first value says nothing was reported yet.
  std::shared_ptr<mesh::host_reporting::ReportStateChannel> report_state;
  std::shared_ptr<status::VpnRuntimeState> status;
  // The access-password state: the verifier from `home-access-password.toml` (none when no
  // password is set), its verification gate and attempt limiter.
  std::shared_ptr<admission::password_access::PasswordAccess> access_password;
  // The current file-sharing switch; `home-file-sharing.toml` absent means on.
  std::shared_ptr<common::rt::Watch<bool>> file_sharing;
  // Three locks guarding no data, on which the Home modules serialise their operations.
  std::array<std::shared_ptr<common::rt::Semaphore>, 3> operation_locks;
  // The runtime whose blocking pool runs the Home modules' file work (the registry's writes);
  // none: that work runs on the calling thread.
  common::rt::Runtime* blocking = nullptr;

  // A copy of the attachment record, none until a VPN run attached one; the lock is held only
  // for the copy.
  std::optional<HomeRuntimeAttachment> state_snapshot() const;
  void attach(std::optional<HomeRuntimeAttachment> attachment);
  // Runs `read` on the attachment (none when absent) under the attachment lock.
  template <typename Read>
  auto with_state(Read read) const {
    std::lock_guard lock(attachment_mutex_);
    return read(attachment_);
  }

 private:
  mutable std::mutex attachment_mutex_;
  std::optional<HomeRuntimeAttachment> attachment_;
};

// What a VPN run hands to the Home runtime's workers: the runtime, the receiving end of the
// run's enrollment queue and the run's handle (its admission state).
struct WorkerInputs {
  std::shared_ptr<HomeHostRuntime> runtime;
  pairing::host::EnrollmentReceiver enrollment_queue;
  std::shared_ptr<admission::AdmissionState> run;
};

// Prepares the runtime for a VPN run with `config`, in this order: a new enrollment queue (room
// for one pair id); the pairing host's display name from the configured account link (none
// without one); the host report state starts afresh; the run's record is attached (replacing an
// earlier run's) with `run` as its handle and, as its linked host identifier, the configured
// account link's host identifier when the saved account binding (`ostrevane-account.fb`) names
// the same one; the queue's sender goes to the pairing host (an earlier run's sender is dropped,
// which ends that run's queue); the observer is told. No account link: none, the file is not
// read; no file or another identifier: none, silently; a binding that cannot be read: none, with
// WARN "Ostrevane account binding could not be verified". Never fails; blocking file work.
WorkerInputs verify_account_binding(std::shared_ptr<HomeHostRuntime> runtime, std::shared_ptr<admission::AdmissionState> run,
                                    const config::AppConfig& config);

// The Home runtime's reset at the end of a VPN run, however the run ends (an early failure, its
// normal end, or the run's task dropped): held by the run from the moment it attached itself.
//
//   home_runtime::HomeDirectoryReset reset(runtime);   // armed
//   ...
//   reset.run_now();                                   // at the run's end; the destructor otherwise
class HomeDirectoryReset {
 public:
  HomeDirectoryReset() = default;
  explicit HomeDirectoryReset(std::shared_ptr<HomeHostRuntime> runtime) : runtime_(std::move(runtime)) {}
  HomeDirectoryReset(HomeDirectoryReset&& other) noexcept : runtime_(std::move(other.runtime_)) {}
  HomeDirectoryReset& operator=(HomeDirectoryReset&& other) noexcept;
  ~HomeDirectoryReset() { run_now(); }

  // Runs the reset once, if armed; the guard is disarmed after.
  void run_now();

  // In this order: the pairing host's enrollment queue detached (the queue closes) and its active
  // pairing aborted, the run's attachment cleared (admission readiness reads not ready again), the
  // runtime-state observer told.
  static void run(HomeHostRuntime& runtime);

 private:
  std::shared_ptr<HomeHostRuntime> runtime_;
};

// The configuration was validated and the key file read by the host start; neither is read again.
struct AssemblyInputs {
  std::filesystem::path state_directory;
  config::ValidatedConfig config;
  storage::identity::SigningKey signing_key;
  std::shared_ptr<status::VpnRuntimeState> status;
  ReportingClient reporting;
  common::rt::Runtime* blocking = nullptr;
};

// Builds the runtime from the Home state directory, which must be absolute (`Config` "Home host
// state directory must be absolute"): the two device registries (a devices file of another host:
// `Security` "device registry belongs to another host"; a replacements file of another host:
// "pending device replacements belong to another host"; the replacements reconciled with the
// registry, and every registration or replacement still awaiting confirmation discarded, both
// files rewritten), then `home-access-password.toml` (a verifier that does not read: `Config` "Home access
// password verifier is invalid") and `home-file-sharing.toml`. Nothing is attached.
common::Result<std::shared_ptr<HomeHostRuntime>, VpnError> assemble(AssemblyInputs inputs);

// The device registry of the state directory: both files read and checked against the host
// identity, each pending replacement kept, dropped (already applied) or refused.
common::Result<std::shared_ptr<DeviceRegistry>, VpnError> load_device_registry(
    const std::filesystem::path& state_directory, const std::string& host_identity);

// The configuration a Home host's VPN run works with: gateway mode and a Home policy required
// (`Config` "Home host runtime requires gateway mode", "No home network was detected. ..."),
// Home internet allowed exactly when host access is `internet`, the allow list in force and made
// of the registry's approved identities.
common::Result<config::AppConfig, VpnError> run_configuration(const HomeHostRuntime& runtime,
                                                                           config::AppConfig config);

}  // namespace mesh_vpn::home_runtime
