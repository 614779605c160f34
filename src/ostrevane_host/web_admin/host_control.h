// Starting and stopping the host from the page, and signing out. A start or stop is one host
// action at a time (the host action lock, tried and never awaited: 409 when taken) and waits at
// most 90 s for the runtime to reach running or stopped; a start detects the home network again
// first and saves a changed one to dns.toml. Logout empties the session of its listener's slot.
//
//   auto answered = co_await change_host_state(state, security, headers, /*start=*/true);
//   // the status document, or 401/403, 409, 500, 503, 504, 507
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "ostrevane_host/web_admin/api_frame.h"
#include "ostrevane_host/web_admin/status.h"

namespace ostrevane_host::web_admin {

inline constexpr std::chrono::seconds kHostStateDeadline{90};

boost::asio::awaitable<common::Result<HostStatus, unsigned>> change_host_state(
    std::shared_ptr<AdminState> state, authentication::CookieSecurity security,
    authentication::SessionHeaders headers, bool start);

// POST /api/start and POST /api/stop.
boost::asio::awaitable<Response> start_handler(ApiRequest request);
boost::asio::awaitable<Response> stop_handler(ApiRequest request);
// POST /api/logout: 204 with the cookie that expires the slot's session cookie.
boost::asio::awaitable<Response> logout_handler(ApiRequest request);

}  // namespace ostrevane_host::web_admin
