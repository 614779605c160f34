// The control side of the service manager: query, start and stop the host's service.
//
//   platform::service_manager::Systemctl manager;
//   auto status = manager.query("ostrevane-host.service");
//   if (status && status->state == service_codes::ServiceState::Running) ...
//
// On Linux it is `systemctl`; tests use a recording double. A call the manager refuses for lack
// of rights is marked `access_denied`, so that the caller can ask for approval and try again.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/error_format.h"
#include "common/result.h"
#include "platform/service_codes.h"

namespace platform::service_manager {

// How a stopped service ended: a unit that exited with status N != 0 is ServiceSpecific(N), a
// clean end Win32(0), the same forms the Windows host reports.
struct ServiceStopCode {
  enum class Form : std::uint8_t { Win32, ServiceSpecific };
  Form form = Form::Win32;
  std::uint32_t code = 0;
  bool clean() const { return form == Form::Win32 && code == 0; }
  std::string text() const;  // "ServiceSpecific(1)", "Win32(0)"
  friend bool operator==(const ServiceStopCode&, const ServiceStopCode&) = default;
};

struct ServiceStatus {
  service_codes::ServiceState state = service_codes::ServiceState::Stopped;
  ServiceStopCode exit_code;
};

struct ManagerError {
  common::Error error;
  bool access_denied = false;
  std::string text() const { return error.full_text(); }
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual common::Result<ServiceStatus, ManagerError> query(std::string_view unit) = 0;
  // Both return once the request is queued; the caller polls for the outcome.
  virtual common::Result<void, ManagerError> start(std::string_view unit) = 0;
  virtual common::Result<void, ManagerError> stop(std::string_view unit) = 0;
};

class Systemctl final : public ServiceManager {
 public:
  common::Result<ServiceStatus, ManagerError> query(std::string_view unit) override;
  common::Result<void, ManagerError> start(std::string_view unit) override;
  common::Result<void, ManagerError> stop(std::string_view unit) override;
};

// The status of `systemctl show --property=LoadState,ActiveState,ExecMainStatus` output. A unit
// that systemd does not know (LoadState not-found, also when the output names no load state) is
// the call failure of a service that is not installed; systemd reports such a unit inactive
// with a clean exit, which must not pass for a stopped service.
common::Result<ServiceStatus, ManagerError> parse_show_output(std::string_view text);

// Where systemd finds unit files installed for the whole machine.
inline const std::array<std::filesystem::path, 4> kUnitDirectories{
    "/etc/systemd/system", "/run/systemd/system", "/lib/systemd/system", "/usr/lib/systemd/system"};

// Whether the machine-wide host is installed: its unit file `ostrevane-host.service` (or a link
// of that name) in one of the directories. "cannot inspect the Ostrevane host service" with the
// system's error when a directory cannot be looked into.
common::Result<bool, common::Error> inspect_host_service(std::span<const std::filesystem::path> unit_directories = kUnitDirectories);

}  // namespace platform::service_manager

template <>
inline constexpr bool common::kFormatsAsText<platform::service_manager::ServiceStopCode> = true;
template <>
inline constexpr bool common::kFormatsAsText<platform::service_manager::ManagerError> = true;
