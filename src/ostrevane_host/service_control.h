// Starting and stopping the host's service and waiting until it got there.
//
//   platform::service_manager::Systemctl manager;
//   auto done = service_control::control_service(ServiceControlAction::Stop, manager);
//
// The wait polls the service with sleeps of 50 ms doubling to at most 2 s, within 90 s of the
// request. `relaunch_elevated` asks for administrator approval (pkexec) when the manager refuses
// the call for lack of rights, and runs this executable's `service-control` mode elevated.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "common/error.h"
#include "common/result.h"
#include "ostrevane_host/command_line.h"
#include "platform/service_manager.h"

namespace ostrevane_host::service_control {

inline constexpr std::string_view kServiceUnit = "ostrevane-host.service";
inline constexpr std::chrono::seconds kDeadline{90};
inline constexpr std::chrono::seconds kElevatedDeadline{180};

struct Waiting {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep;  // the real sleep when empty
};

common::Result<void, platform::service_manager::ManagerError> control_service(
    command_line::ServiceControlAction action, platform::service_manager::ServiceManager& manager,
    const Waiting& waiting = {});

// Runs a program with its arguments and waits at most `deadline`; returns its exit status.
using ElevatedRunner =
    std::function<common::Result<int, common::Error>(const std::vector<std::string>& argv, std::chrono::seconds deadline)>;

common::Result<void, common::Error> relaunch_elevated(command_line::ServiceControlAction action,
                                                     platform::service_manager::ServiceManager& manager,
                                                     const ElevatedRunner& runner = {});

}  // namespace ostrevane_host::service_control
