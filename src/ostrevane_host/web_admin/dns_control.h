// Restarting the host with new start settings: the current VPN run is stopped and awaited, then
// a run of the new settings is started and awaited. No deadline of its own (its callers allow
// 90 s).
//
//   auto status = co_await dns_control::restart_host(*state, std::move(checked));   // 0, or 503
#pragma once

#include <boost/asio/awaitable.hpp>

#include "mesh_vpn/config/validated.h"

namespace ostrevane_host::web_admin {
struct AdminState;
}

namespace ostrevane_host::web_admin::dns_control {

// 0 once the new run is running; 503 when the controller refuses the start (the host stays
// stopped) or the new run fails.
boost::asio::awaitable<unsigned> restart_host(AdminState& state, mesh_vpn::config::ValidatedConfig settings);

}  // namespace ostrevane_host::web_admin::dns_control
