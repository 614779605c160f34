/*
 * Turns the controller's phase into a status number by looking, sleeping until a change and
 * looking again; until races such a wait against a clock. The state is held by reference, so the
 * caller must keep it alive throughout.
 */
#include "ostrevane_host/web_admin/host_state.h"

#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "mesh_vpn/controller/controller.h"
#include "ostrevane_host/web_admin/admin_state.h"
#include "ostrevane_host/web_admin/supervisor.h"

namespace ostrevane_host::web_admin {

boost::asio::awaitable<unsigned> await_host_state(AdminState& state, WantedState wanted) {
  namespace status = mesh_vpn::status;
  for (;;) {
    auto changed = state.changes->waiter();
    const auto phase = state.controller->status_snapshot().phase;
    if (wanted == WantedState::Running) {
      if (phase == status::kRunning) co_return 0;
      if (phase == status::kError) co_return 503;
    } else if (phase == status::kStopped) {
      co_return 0;
    } else if (phase == status::kError) {
      co_return wanted == WantedState::Stopped ? 0 : 503;
    }
    // A wake-up says only that something changed, so the loop reads the phase afresh.
    co_await changed.wait();
  }
}

boost::asio::awaitable<std::optional<unsigned>> until(common::rt::Clock& clock, common::rt::Clock::Instant deadline,
                                                      boost::asio::awaitable<unsigned> wait) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The operator cancels the loser. Index 0 is the wait, so its status 0 stays distinct from the
  // empty result of a deadline.
  auto ended = co_await (std::move(wait) || clock.sleep_until(deadline));
  if (ended.index() == 0) co_return std::get<0>(ended);
  co_return std::nullopt;
}

}  // namespace ostrevane_host::web_admin
