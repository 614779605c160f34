// The service shell and the service's protected state: runs one service body under the service
// manager (start-pending reports with a heartbeat, running, stop requests as a cancelled stop
// token, the exit status), opens the administrators-only directory chains below ProgramData, and
// sets up the service's rotating file log there.
//
//   auto outcome = windows_service::start_dispatcher("OstrevaneHost", body);
//   if (outcome && outcome->not_started_by_service_manager) ...;   // run by hand
//   auto logging = windows_service::protected_state_logging({"Ostrevane", "host", "logs"}, "ostrevane-host.log");
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/result.h"
#include "common/rt/cancellation.h"
#include "common/unique_fd.h"
#include "mesh_vpn/error.h"
#include "platform/service_codes.h"
#include "platform/service_notify.h"

namespace mesh_vpn::windows_service {

// The body: called with its stop token and the report-running callback; returns when the token
// is cancelled (or earlier, with an error).
using ServiceBody =
    std::function<common::Result<void, common::Error>(common::rt::CancellationToken stop, std::function<void()> report_running)>;

struct ServiceOptions {
  std::chrono::steady_clock::duration heartbeat_period = std::chrono::seconds(10);
};

struct DispatchOutcome {
  bool not_started_by_service_manager = false;
  int exit_status = 0;  // 1 after a failed body
};

// Runs the service on the calling thread until it has stopped. `State` "Windows service dispatch
// already started in this process" on a second call.
common::Result<DispatchOutcome, VpnError> start_dispatcher(std::string_view service_name, ServiceBody body,
                                                          ServiceOptions options = {});

// The shared context of one service run: the stop token, the status channel and, under one
// mutex, the current state and check point.
class ServiceControlContext {
 public:
  ServiceControlContext(common::rt::CancellationToken stop, std::optional<platform::service_notify::NotifySocket> socket);

  // Stores the state, advances the check point in the pending states (0 otherwise), reports,
  // and wakes the heartbeat.
  void set_status(platform::service_codes::ServiceState state, std::uint32_t controls_accepted,
                  std::uint32_t exit_code);
  // The heartbeat thread's body: re-reports a pending state after each full `period` without a
  // change; ends at the stopped state.
  void pending_heartbeat(std::chrono::steady_clock::duration period);

  const common::rt::CancellationToken& stop_token() const { return stop_; }
  bool has_status_handle() const { return socket_.has_value(); }
  platform::service_codes::ServiceState state() const;
  std::uint32_t check_point() const;

 private:
  common::rt::CancellationToken stop_;
  std::optional<platform::service_notify::NotifySocket> socket_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  platform::service_codes::ServiceState state_ = platform::service_codes::ServiceState::Stopped;
  std::uint32_t check_point_ = 0;
};

// Stop, shutdown and pre-shutdown report stop-pending (when the status channel is known) and
// cancel the stop token; interrogate answers 0; any other code 120.
std::uint32_t control_handler(std::uint32_t control, ServiceControlContext& context);

// Sends the report of a state: start-pending "EXTEND_TIMEOUT_USEC=30000000", running "READY=1",
// stop-pending "STOPPING=1" with the same extension; stopped leaves the exit status to the
// process. A failed send is logged, not returned.
void set_service_status(const platform::service_notify::NotifySocket& socket,
                        platform::service_codes::ServiceState state, std::uint32_t controls_accepted,
                        std::uint32_t exit_code, std::uint32_t check_point);

// An opened chain of administrators-only directories: the full path and one held handle per
// component, closed when the value goes.
struct ProtectedDirectoryChain {
  std::filesystem::path path;
  std::vector<common::UniqueFd> handles;
};

common::Result<ProtectedDirectoryChain, VpnError> open_protected_directory(const std::filesystem::path& base,
                                                                          std::span<const std::string> components);
// Removes the native forwarding state directory below ProgramData (see native_state.h), for the
// host's removal mode.
common::Result<void, VpnError> remove_native_forwarding_directory();
// The chain of `components` below the ProgramData folder, opened as administrators-only
// directories (no logging).
common::Result<ProtectedDirectoryChain, VpnError> open_protected_state_directory(std::span<const std::string> components);
// ProgramData/Ostrevane/host/administration, neither created nor checked.
common::Result<std::filesystem::path, VpnError> administration_directory();

struct ProtectedStateLogging {
  std::filesystem::path path;
  std::vector<common::UniqueFd> handles;
};

// Opens the chain below ProgramData and installs file logging in its last directory.
common::Result<ProtectedStateLogging, VpnError> protected_state_logging(std::span<const std::string> components,
                                                                       std::string_view file_name);

}  // namespace mesh_vpn::windows_service
