// Waiting for the VPN runtime to reach a phase, woken by the administration change signal.
// There is no deadline here: callers that need one wrap the wait.
//
//   auto status = co_await await_host_state(*state, WantedState::Running);   // 0, or 503
#pragma once

#include <boost/asio/awaitable.hpp>

namespace ostrevane_host::web_admin {

struct AdminState;

enum class WantedState { Running, Stopped, StoppedOnly };

// Running: 0 once the phase is running, 503 once it failed. Stopped: 0 once the phase is stopped
// or failed. StoppedOnly: 0 once the phase is stopped, 503 once it failed (a stop asked for by the
// administrator, who is told of the failure). Registers for the next change before each look,
// so no change is missed.
boost::asio::awaitable<unsigned> await_host_state(AdminState& state, WantedState wanted);

}  // namespace ostrevane_host::web_admin
