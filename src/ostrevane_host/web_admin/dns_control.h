// Changing the host settings the page edits (DNS servers, access mode, host name, home network)
// while the host may be running. Every change goes through `save_host_settings`: compare with the
// current settings, save dns.toml, replace the current settings, raise the change signal, and
// restart a running host with the new settings within 90 s. POST /api/dns is its first route.
//
//   auto outcome = co_await dns_control::save_host_settings(state, std::move(checked), std::nullopt);
//   if (outcome.status != 0) return message_response(outcome.status, outcome.message);
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/clock.h"
#include "mesh_vpn/config/validated.h"
#include "ostrevane_host/web_admin/api_frame.h"

namespace ostrevane_host::web_admin {
struct AdminState;
}

namespace ostrevane_host::web_admin::dns_control {

// What a save came to: status 0 (with an empty message) or the HTTP status and the message the
// settings routes answer with. `restarted`: a running host was restarted with the new settings.
struct SaveOutcome {
  unsigned status = 0;
  std::string message;
  bool restarted = false;
};

// A copy of the current host configuration.
mesh_vpn::config::AppConfig clone_start_settings(AdminState& state);

// Applies `settings` (and `name` when given; none keeps the saved host name) to the host:
// nothing at all when they equal the current ones (DNS servers in order, access mode, home
// network, name); else dns.toml is saved on the blocking pool (500 when that job is lost, 507 when
// the save fails, dns.toml then as it was), the current settings replaced, the change signal
// raised, and a running host restarted within 90 s (504 when it does not settle in time, the
// restart's status when it fails; dns.toml keeps the new settings either way). The caller holds
// the host action lock throughout.
boost::asio::awaitable<SaveOutcome> save_host_settings(std::shared_ptr<AdminState> state,
                                                       mesh_vpn::config::ValidatedConfig settings,
                                                       std::optional<std::string> name);

// 0 once the new run is running; 503 when the controller refuses the start (the host stays
// stopped) or the new run fails. No deadline of its own.
boost::asio::awaitable<unsigned> restart_host(AdminState& state, mesh_vpn::config::ValidatedConfig settings);

// POST /api/dns {"dns_servers": [...]}: the body, the write session ("This settings request could
// not be authorized." with its status), the host action lock (409), the DNS rule of the whole
// configuration (422), then the save in a task of its own that holds the lock until it ends,
// whether or not this request is still there to answer: the status document, or {"message"}.
boost::asio::awaitable<Response> set_dns(ApiRequest request);

}  // namespace ostrevane_host::web_admin::dns_control
