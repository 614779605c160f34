#include "mesh_vpn/home_runtime/home_runtime.h"

#include <utility>

#include "common/log.h"
#include "common/result.h"
#include "mesh_vpn/home_runtime/admission_readiness.h"
#include "mesh_vpn/storage/account_binding.h"
#include "mesh_vpn/admission/password_access.h"
#include "mesh_vpn/storage/home_settings.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"

namespace mesh_vpn::home_runtime {

namespace {

// Reads one registry file of the state directory; none when absent. `foreign` is the refusal of
// a file written for another host.
common::Result<DeviceIndex, VpnError> read_index(const std::filesystem::path& path, const std::string& host_identity,
                                                std::string_view foreign) {
  auto registry = storage::device_registry::decode(path);
  if (!registry) return std::unexpected(registry.error());
  DeviceIndex index;
  if (!*registry) return index;
  if ((*registry)->host_identity != host_identity) return std::unexpected(VpnError::security(std::string(foreign)));
  for (auto& device : (*registry)->devices) {
    std::string identity = device.client_identity;
    index.emplace(std::move(identity), std::move(device));
  }
  return index;
}

}  // namespace

std::optional<HomeRuntimeAttachment> HomeHostRuntime::state_snapshot() const {
  std::lock_guard lock(attachment_mutex_);
  return attachment_;
}

void HomeHostRuntime::attach(std::optional<HomeRuntimeAttachment> attachment) {
  std::lock_guard lock(attachment_mutex_);
  attachment_ = std::move(attachment);
}

AdmissionReadiness admission_readiness(const HomeHostRuntime& runtime) {
  return runtime.with_state([&](const std::optional<HomeRuntimeAttachment>& state) {
    if (!state) return AdmissionReadiness::NotReady;
    if (!state->linked_host_id) return AdmissionReadiness::NotLinked;
    auto unrecognised = runtime.status ? runtime.status->unrecognised_host() : std::nullopt;
    if (unrecognised && *unrecognised == *state->linked_host_id) return AdmissionReadiness::NotLinked;
    return AdmissionReadiness::Ready;
  });
}

WorkerInputs verify_account_binding(std::shared_ptr<HomeHostRuntime> runtime, std::shared_ptr<admission::AdmissionState> run,
                                    const config::AppConfig& config) {
  auto [sender, receiver] = common::rt::bounded_channel<pairing::host::PairId>(1);
  if (runtime->pairing) {
    pairing::host::set_host_display_name(
        *runtime->pairing, config.ostrevane ? std::optional<std::string>(config.ostrevane->display_name) : std::nullopt);
  }
  if (runtime->report_state) runtime->report_state->store(mesh::host_reporting::HostReportState{});
  std::optional<std::array<std::uint8_t, 16>> linked;
  if (config.ostrevane) {
    config::AppConfig copy = config;
    copy.ostrevane.reset();
    auto read = storage::account_binding::read(runtime->state_directory, copy);
    if (!read) {
      common::log::warn("mesh_vpn::home_runtime", "Ostrevane account binding could not be verified",
                        {{"error", read.error().text()}});
    } else if (copy.ostrevane && copy.ostrevane->host_id == config.ostrevane->host_id) {
      linked = config.ostrevane->host_id;
    }
  }
  HomeRuntimeAttachment attachment;
  const std::string path = config.identity_path.string();
  attachment.identity_path.assign(path.begin(), path.end());
  attachment.account_link = config.ostrevane ? 1 : 0;
  if (config.ostrevane) {
    attachment.display_name = config.ostrevane->display_name;
    attachment.host_id = config.ostrevane->host_id;
  }
  attachment.run = run;
  attachment.linked = linked.has_value();
  attachment.linked_host_id = linked;
  runtime->attach(std::move(attachment));
  if (runtime->pairing) pairing::host::attach_enrollment_queue(*runtime->pairing, std::move(sender));
  if (runtime->status) runtime->status->notify_observer();
  return WorkerInputs{.runtime = std::move(runtime), .enrollment_queue = std::move(receiver), .run = std::move(run)};
}

HomeDirectoryReset& HomeDirectoryReset::operator=(HomeDirectoryReset&& other) noexcept {
  if (this != &other) {
    run_now();
    runtime_ = std::move(other.runtime_);
  }
  return *this;
}

void HomeDirectoryReset::run_now() {
  if (auto runtime = std::exchange(runtime_, nullptr)) run(*runtime);
}

void HomeDirectoryReset::run(HomeHostRuntime& runtime) {
  if (runtime.pairing) {
    pairing::host::attach_enrollment_queue(*runtime.pairing, std::nullopt);
    pairing::host::abort_active(*runtime.pairing);
  }
  runtime.attach(std::nullopt);
  if (runtime.status) runtime.status->notify_observer();
}

common::Result<std::shared_ptr<DeviceRegistry>, VpnError> load_device_registry(
    const std::filesystem::path& state_directory, const std::string& host_identity) {
  auto devices = read_index(state_directory / storage::device_registry::kDevicesFile, host_identity,
                            "device registry belongs to another host");
  if (!devices) return std::unexpected(devices.error());
  auto replacements = read_index(state_directory / storage::device_registry::kReplacementsFile, host_identity,
                                 "pending device replacements belong to another host");
  if (!replacements) return std::unexpected(replacements.error());

  DeviceIndex kept;
  for (auto& [identity, replacement] : *replacements) {
    if (replacement.confirmed) return std::unexpected(VpnError::security("pending device replacement is already confirmed"));
    auto registered = devices->find(identity);
    if (registered == devices->end()) {
      return std::unexpected(VpnError::security("pending device replacement has no stable registration"));
    }
    const auto& device = registered->second;
    if (device.confirmed && device.pairing_id == replacement.pairing_id &&
        device.confirmation_request_id == replacement.confirmation_request_id) {
      continue;  // already applied
    }
    if (!device.confirmed) {
      return std::unexpected(VpnError::security("pending device replacement has no confirmed registration"));
    }
    kept.emplace(identity, std::move(replacement));
  }
  return DeviceRegistry::create(host_identity, state_directory, std::move(*devices), std::move(kept));
}

common::Result<std::shared_ptr<HomeHostRuntime>, VpnError> assemble(AssemblyInputs inputs) {
  if (!inputs.state_directory.is_absolute()) {
    return std::unexpected(VpnError::config("Home host state directory must be absolute"));
  }
  std::string host_identity = relay_lib::crypto::asymmetric::encode_identity(inputs.signing_key->identity());
  auto registry = load_device_registry(inputs.state_directory, host_identity);
  if (!registry) return std::unexpected(registry.error());
  // A registration still waiting for the website when the host last stopped is never confirmed
  // now: it is dropped, and both files are rewritten without it.
  if (auto discarded = (*registry)->discard_pending(); !discarded) return std::unexpected(discarded.error());
  auto password = storage::home_settings::load_access_password(inputs.state_directory);
  if (!password) return std::unexpected(password.error());
  auto access = admission::password_access::new_verifier_state(*password);
  if (!access) return std::unexpected(access.error());
  auto sharing = storage::home_settings::load_file_sharing(inputs.state_directory);
  if (!sharing) return std::unexpected(sharing.error());

  auto runtime = std::make_shared<HomeHostRuntime>();
  runtime->state_directory = std::move(inputs.state_directory);
  runtime->signing_key = std::move(inputs.signing_key);
  runtime->host_identity = std::move(host_identity);
  runtime->pairing = pairing::host::new_pairing_host();
  runtime->device_registry = std::move(*registry);
  runtime->device_pairing = std::make_shared<common::rt::Watch<std::uint64_t>>(0);
  runtime->reporting = std::move(inputs.reporting);
  runtime->report_state =
      std::make_shared<mesh::host_reporting::ReportStateChannel>(mesh::host_reporting::HostReportState{});
  runtime->status = std::move(inputs.status);
  runtime->access_password = std::move(*access);
  runtime->file_sharing = std::make_shared<common::rt::Watch<bool>>(*sharing);
  for (auto& lock : runtime->operation_locks) lock = std::make_shared<common::rt::Semaphore>(1);
  runtime->blocking = inputs.blocking;
  return runtime;
}

common::Result<config::AppConfig, VpnError> run_configuration(const HomeHostRuntime& runtime, config::AppConfig config) {
  if (config.mode != config::VpnMode::Gateway) {
    return std::unexpected(VpnError::config("Home host runtime requires gateway mode"));
  }
  if (!config.home_host) {
    return std::unexpected(VpnError::config(
        "No home network was detected. Connect this computer to your home Wi-Fi or Ethernet, then start the host "
        "again."));
  }
  config.home_host->allow_home_internet = config.host_access == config::HostAccessMode::Internet;
  config.whitelist_enabled = true;
  config.whitelist = *runtime.device_registry->approved_identities().identities;
  return config;
}

}  // namespace mesh_vpn::home_runtime
