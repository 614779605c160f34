// Waiting for the VPN runtime to reach a phase, woken by the administration change signal.
// There is no deadline here: callers that need one wrap the wait in `until`.
//
//   auto status = co_await await_host_state(*state, WantedState::Running);   // 0, or 503
//   auto bounded = co_await until(*state->clock, deadline, await_host_state(*state, wanted));
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "common/rt/clock.h"

namespace ostrevane_host::web_admin {

struct AdminState;

enum class WantedState { Running, Stopped, StoppedOnly };

// Running: 0 once the phase is running, 503 once it failed. Stopped: 0 once the phase is stopped
// or failed. StoppedOnly: 0 once the phase is stopped, 503 once it failed (a stop asked for by the
// administrator, who is told of the failure). Registers for the next change before each look,
// so no change is missed.
boost::asio::awaitable<unsigned> await_host_state(AdminState& state, WantedState wanted);

// The status of `wait`, or none when `clock` reached `deadline` first (the wait is then dropped).
boost::asio::awaitable<std::optional<unsigned>> until(common::rt::Clock& clock, common::rt::Clock::Instant deadline,
                                                      boost::asio::awaitable<unsigned> wait);

}  // namespace ostrevane_host::web_admin
