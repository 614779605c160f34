// The loopback administration server: serves the administration application with the plain
// cookie security on the listener that the host start bound to 127.0.0.1:58443. Every connection
// passes admission, carries one request under the transport's time bounds and the request guard,
// and is closed after its answer.
//
//   auto served = co_await serve_local_admin(std::move(fd), state, handle, std::move(reply), {});
//   // success once handle->raise_shutdown() was called; open connections end at once
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "ostrevane_host/web_admin/admin_state.h"
#include "ostrevane_host/web_admin/live_document.h"
#include "ostrevane_host/web_admin/supervisor.h"
#include "ostrevane_host/web_admin/transport.h"

namespace ostrevane_host::web_admin {

// Takes over the listener, sends the start-up reply ("administration startup was canceled" when
// nobody waits for it any more) and serves until the handle's shutdown signal. Live streams take
// their status document from `live_document` (empty: the host status document). An accept failure
// that is not passing ends it with "browser administration server stopped" and its cause.
boost::asio::awaitable<common::Result<void, common::Error>> serve_local_admin(
    common::UniqueFd listener, std::shared_ptr<AdminState> state,
    std::shared_ptr<supervisor::AdministrationHandle> handle, supervisor::StartupReply reply,
    transport::Timings timings, live::StatusDocument live_document = {});

// The same server over TLS with `tls` (the LAN listener's configuration, see
// transport::lan_tls_config) and the secure cookie: each connection's handshake within the
// handshake bound after its admission, then its request as above; the live stream is not served
// here (501). An accept failure that is not passing ends it with "home-network browser
// administration server stopped" and its cause.
boost::asio::awaitable<common::Result<void, common::Error>> serve_tls_admin(
    common::UniqueFd listener, std::shared_ptr<boost::asio::ssl::context> tls, std::shared_ptr<AdminState> state,
    std::shared_ptr<supervisor::AdministrationHandle> handle, supervisor::StartupReply reply,
    transport::Timings timings);

}  // namespace ostrevane_host::web_admin
