// POST /api/access: what paired VPN devices may use, the home network only or the home network
// and the Internet. The choice is part of the host configuration: it is saved with dns.toml and
// reconnects a running host through `dns_control::save_host_settings`.
//
//   case Handler::SetAccess: co_return co_await host_access::set_access(std::move(request));
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/rt/oneshot.h"
#include "common/rt/semaphore.h"
#include "mesh_vpn/config/validated.h"
#include "ostrevane_host/web_admin/api_frame.h"

namespace ostrevane_host::web_admin::host_access {

// {"host_access": "lan_only" | "internet"}: the body, the write session, the host action lock
// (409), then the change in a task of its own that holds the lock until it ends, whether or not
// this request is still there to answer: the status document, or {"message"}. The value already
// saved is a change like any other (the save decides what it causes).
boost::asio::awaitable<Response> set_access(ApiRequest request);

// The change task: saves and applies `settings`, then answers the status document built with
// `csrf` through `reply` (ignored when nobody waits). The permit goes when the task ends.
boost::asio::awaitable<void> apply_access_change(std::shared_ptr<AdminState> state,
                                                 mesh_vpn::config::ValidatedConfig settings,
                                                 common::rt::Semaphore::Permit permit,
                                                 authentication::SecretText csrf,
                                                 common::rt::oneshot::Sender<Response> reply);

}  // namespace ostrevane_host::web_admin::host_access
