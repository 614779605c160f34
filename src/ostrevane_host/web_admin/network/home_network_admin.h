// The LAN administration loop: serves the administration over HTTPS on one private LAN address
// while LAN administration is on, and applies LAN settings changes one at a time. The loop
// applies the saved settings at start, then waits for the first of its stop, a change request
// (request_lan_change) and the end of the LAN server it runs.
//
//   members.spawn(network::run_home_network_admin(state->lan, state, timings));
//   auto outcome = co_await network::request_lan_change(*state->lan, settings);   // a route
//   if (!outcome) return message_response(status_of(outcome.error()), sentence_of(outcome.error()));
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "common/result.h"
#include "common/rt/cancellation.h"
#include "common/unique_fd.h"
#include "ostrevane_host/web_admin/network/lan_state.h"
#include "ostrevane_host/web_admin/supervisor.h"
#include "ostrevane_host/web_admin/transport.h"

namespace ostrevane_host::web_admin {
struct AdminState;
}

namespace ostrevane_host::web_admin::network {

using Outcome = common::Result<void, common::Error>;

// The LAN server while it runs: the address it serves, its certificate's fingerprint, the handle
// that shuts it down at once, and the end of its task (its result then in `outcome`). Kept in
// LanAdministration::running, and touched only on the administration runtime.
struct RunningLanServer {
  Ipv4 address;
  std::string fingerprint;
  std::shared_ptr<supervisor::AdministrationHandle> handle = std::make_shared<supervisor::AdministrationHandle>();
  common::rt::CancellationToken ended;
  std::shared_ptr<std::optional<Outcome>> outcome = std::make_shared<std::optional<Outcome>>();
};

// Runs until the stop notification (success; the LAN server stops with it), or fails at once with
// the sentence of LanChangeError::Unreadable when the state cannot be read. A failure to apply the
// saved settings leaves LAN administration off with its sentence as the listener message.
boost::asio::awaitable<common::Result<void, common::Error>> run_home_network_admin(
    std::shared_ptr<LanAdministration> lan, std::shared_ptr<AdminState> state, transport::Timings timings = {});

// Applies one settings value, saving it first when `save` and it differs from the applied one:
// binds the new address before anything else changes (BindFailed leaves the running server), keeps
// the server and its certificate when only the subnet changes, else replaces the server (a new
// certificate when the address is new or the stored one is unusable). Runs on the loop.
boost::asio::awaitable<LanChangeOutcome> lan_admin_listener(LanAdministration& lan, std::shared_ptr<AdminState> state,
                                                            Settings settings, bool save,
                                                            transport::Timings timings = {});

// The LAN server: the administration application over TLS with the secure cookie on `listener`
// (bound, non-blocking), ALPN "http/1.1" only; sends `reply` once it serves and ends on the
// handle's shutdown.
boost::asio::awaitable<common::Result<void, common::Error>> serve_home_network_admin(
    common::UniqueFd listener, std::shared_ptr<boost::asio::ssl::context> tls, std::shared_ptr<AdminState> state,
    std::shared_ptr<supervisor::AdministrationHandle> handle, supervisor::StartupReply reply,
    transport::Timings timings = {});

}  // namespace ostrevane_host::web_admin::network
