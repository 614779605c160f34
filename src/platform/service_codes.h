// The states and codes of the service manager's interface, numbered as the Windows service model
// numbers them: the states that the service shell reports and the control side reads, the control
// codes the shell answers, and the results and exit codes it gives.
//
//   context.set_status(ServiceState::Running, service_codes::kAcceptStopAndPreshutdown, service_codes::kNoError);
//   if (status->state == ServiceState::Stopped) ...;   // a wait for the service ends
#pragma once

#include <cstdint>

namespace platform::service_codes {

// Stopped (1) and running (4) end a wait; the pending states keep a start-up or stop alive.
enum class ServiceState : std::uint8_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
};

// Control codes.
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
inline constexpr std::uint32_t kControlPreshutdown = 15;
// The controls a running service accepts: stop and pre-shutdown.
inline constexpr std::uint32_t kAcceptStopAndPreshutdown = 0x101;
// Results of a control and exit codes.
inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kCallNotImplemented = 120;
inline constexpr std::uint32_t kServiceSpecificError = 1066;
// How long a pending state may last before the next report.
inline constexpr std::uint32_t kPendingWaitHintMs = 30'000;

}  // namespace platform::service_codes
