/*
 * Runs one service body per process and reports its life to the service manager as text messages
 * on a notify socket. The calling thread runs the body, a second thread repeats pending reports,
 * and stop signals go through the control handler, which cancels the body's token. All of them
 * meet in one control context, whose mutex guards the state and check point. The remaining
 * functions open directory chains below the program data folder and translate their errors, and
 * one of them starts file logging in the opened directory.
 */
#include "mesh_vpn/windows_service.h"

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "common/log.h"
#include "common/result.h"
#include "mesh_vpn/kernel_gateway/windows/windows.h"
#include "mesh_vpn/logging.h"
#include "mesh_vpn/native_home/native_state.h"
#include "platform/protected_storage.h"

namespace mesh_vpn::windows_service {

namespace log = common::log;
namespace protected_storage = platform::protected_storage;
namespace codes = platform::service_codes;
using codes::ServiceState;

namespace {

constexpr std::string_view kTarget = "mesh_vpn::windows_service";

std::atomic<bool> g_dispatched{false};

bool is_pending(ServiceState state) {
  return state == ServiceState::StartPending || state == ServiceState::StopPending;
}

int service_main(ServiceBody body, platform::service_notify::NotifySocket socket, ServiceOptions options) {
  common::rt::CancellationToken stop;
  ServiceControlContext context(stop, std::move(socket));
  context.set_status(ServiceState::StartPending, 0, codes::kNoError);
  // The heartbeat starts after StartPending is set, because a new context is in the Stopped state
  // and the thread would return at once.
  std::thread heartbeat([&] { context.pending_heartbeat(options.heartbeat_period); });
  std::uint32_t exit_code = codes::kNoError;
  {
    // The signal object lives in this inner block, so it is destroyed before Stopped is set; a
    // stop request handled after that would make the state pending again and keep the heartbeat
    // from ending.
    platform::service_notify::StopSignals signals([&](int) { control_handler(codes::kControlStop, context); });
    auto result = body(stop, [&] {
      context.set_status(ServiceState::Running, codes::kAcceptStopAndPreshutdown, codes::kNoError);
    });
    if (!result) {
      log::error(kTarget, "Windows service stopped after a failure", {{"error", result.error().full_text()}});
      exit_code = codes::kServiceSpecificError;
    }
  }
  // Stopped is the one state that ends the heartbeat loop, so it must be set before the join, on
  // failure as well as on success; otherwise the join would wait forever.
  context.set_status(ServiceState::Stopped, 0, exit_code);
  heartbeat.join();
  return exit_code == codes::kNoError ? 0 : 1;
}

}  // namespace

common::Result<DispatchOutcome, VpnError> start_dispatcher(std::string_view service_name, ServiceBody body,
                                                          ServiceOptions options) {
  (void)service_name;  // the unit name belongs to the service manager's configuration
  // The flag is set by the first call and never cleared, so a second call fails even when the
  // first one found no service manager.
  if (g_dispatched.exchange(true)) {
    return std::unexpected(VpnError::state("Windows service dispatch already started in this process"));
  }
  auto socket = platform::service_notify::NotifySocket::from_environment();
  if (!socket) return DispatchOutcome{.not_started_by_service_manager = true};
  return DispatchOutcome{.exit_status = service_main(std::move(body), std::move(*socket), options)};
}

ServiceControlContext::ServiceControlContext(common::rt::CancellationToken stop,
                                             std::optional<platform::service_notify::NotifySocket> socket)
    : stop_(std::move(stop)), socket_(std::move(socket)) {}

void ServiceControlContext::set_status(ServiceState state, std::uint32_t controls_accepted, std::uint32_t exit_code) {
  std::lock_guard lock(mutex_);
  state_ = state;
  if (is_pending(state)) {
    // The check point stops at its maximum instead of wrapping to 0. A usual run gives 1 for
    // StartPending, 2 after one heartbeat, 0 for Running and 1 again for StopPending.
    if (check_point_ != UINT32_MAX) ++check_point_;
  } else {
    check_point_ = 0;
  }
  // Sending under the lock keeps reports in the order of the state changes, also against the
  // heartbeat's own reports.
  if (socket_) set_service_status(*socket_, state, controls_accepted, exit_code, check_point_);
  changed_.notify_all();
}

void ServiceControlContext::pending_heartbeat(std::chrono::steady_clock::duration period) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (state_ == ServiceState::Stopped) return;
    if (!is_pending(state_)) {
      // Outside the pending states there is nothing to repeat, so the wait has no timeout; the
      // loop reads the state again after each wake, a spurious one included.
      changed_.wait(lock);
      continue;
    }
    ServiceState seen_state = state_;
    std::uint32_t seen_check_point = check_point_;
    // The check point is compared along with the state, so setting the same pending state again
    // also restarts the full period.
    bool woken = changed_.wait_for(lock, period, [&] { return state_ != seen_state || check_point_ != seen_check_point; });
    if (woken || !is_pending(state_)) continue;
    if (check_point_ != UINT32_MAX) ++check_point_;
    if (socket_) set_service_status(*socket_, state_, 0, codes::kNoError, check_point_);
  }
}

ServiceState ServiceControlContext::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::uint32_t ServiceControlContext::check_point() const {
  std::lock_guard lock(mutex_);
  return check_point_;
}

std::uint32_t control_handler(std::uint32_t control, ServiceControlContext& context) {
  switch (control) {
    case codes::kControlStop:
    case codes::kControlShutdown:
    case codes::kControlPreshutdown:
      // StopPending is reported before the token is cancelled; in the other order the body could
      // finish and Stopped could be set first, only to be overwritten by StopPending.
      if (context.has_status_handle()) context.set_status(ServiceState::StopPending, 0, codes::kNoError);
      context.stop_token().cancel();
      return codes::kNoError;
    case codes::kControlInterrogate:
      return codes::kNoError;
    default:
      return codes::kCallNotImplemented;
  }
}

void set_service_status(const platform::service_notify::NotifySocket& socket, ServiceState state,
                        std::uint32_t controls_accepted, std::uint32_t exit_code, std::uint32_t check_point) {
  (void)controls_accepted;
  (void)exit_code;  // the process's exit status carries it
  (void)check_point;
  // Milliseconds become microseconds in 64-bit arithmetic: 30,000 ms gives 30,000,000.
  std::string extend = fmt::format("EXTEND_TIMEOUT_USEC={}", std::uint64_t(codes::kPendingWaitHintMs) * 1000);
  std::string message;
  switch (state) {
    case ServiceState::StartPending: message = extend; break;
    case ServiceState::Running: message = "READY=1"; break;
    case ServiceState::StopPending: message = "STOPPING=1\n" + extend; break;
    default: return;
  }
  if (auto sent = socket.send(message); !sent) {
    log::error(kTarget, "Windows service status update failed", {{"error", sent.error().text()}});
  }
}

common::Result<ProtectedDirectoryChain, VpnError> open_protected_directory(const std::filesystem::path& base,
                                                                          std::span<const std::string> components) {
  auto chain = protected_storage::open_protected_directory(base, components);
  if (!chain) {
    const auto& e = chain.error();
    // A failed directory check becomes a security error with the check's text; any other failure
    // is expected to carry an I/O error, which is dereferenced without a test.
    if (e.is_check()) return std::unexpected(VpnError::security(e.check_text()));
    return std::unexpected(VpnError::io(*e.io_error()));
  }
  return ProtectedDirectoryChain{std::move(chain->path), std::move(chain->handles)};
}

common::Result<void, VpnError> remove_native_forwarding_directory() {
  return native_home::native_state::remove_native_forwarding_directory();
}

common::Result<ProtectedDirectoryChain, VpnError> open_protected_state_directory(std::span<const std::string> components) {
  auto base = kernel_gateway::windows::protected_program_data_dir();
  if (!base) return std::unexpected(base.error());
  return open_protected_directory(*base, components);
}

common::Result<std::filesystem::path, VpnError> administration_directory() {
  auto dir = kernel_gateway::windows::protected_program_data_dir();
  if (!dir) return dir;
  return *dir / "Ostrevane" / "host" / "administration";
}

common::Result<ProtectedStateLogging, VpnError> protected_state_logging(std::span<const std::string> components,
                                                                       std::string_view file_name) {
  auto base = kernel_gateway::windows::protected_program_data_dir();
  if (!base) return std::unexpected(base.error());
  auto chain = open_protected_directory(*base, components);
  if (!chain) return std::unexpected(chain.error());
  // Logging starts while the chain's handles are still held. On failure the chain goes out of
  // scope and closes them; on success they move into the result, so the caller decides how long
  // they stay open.
  if (auto ok = logging::init_file_logging(chain->path, file_name); !ok) return std::unexpected(ok.error());
  return ProtectedStateLogging{std::move(chain->path), std::move(chain->handles)};
}

}  // namespace mesh_vpn::windows_service
