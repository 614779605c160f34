// POST /api/host-name: renames the host. The name goes into both display-name fields of the host
// configuration and into dns.toml, and reconnects a running host through
// `dns_control::save_host_settings`.
//
//   case Handler::RenameHost: co_return co_await host_name::rename_host(std::move(request));
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/rt/oneshot.h"
#include "common/rt/semaphore.h"
#include "mesh_vpn/config/validated.h"
#include "ostrevane_host/web_admin/api_frame.h"

namespace ostrevane_host::web_admin::host_name {

// {"name": text}: the body, the write session, the host action lock (409), the name trimmed at
// both ends and checked with the whole configuration (422), then the change in a task of its own
// that holds the lock until it ends: the status document, or {"message"}.
boost::asio::awaitable<Response> rename_host(ApiRequest request);

// The change task: saves `settings` with `name`, then answers the status document built with
// `csrf` through `reply` (ignored when nobody waits). The permit goes when the task ends.
boost::asio::awaitable<void> apply_name_change(std::shared_ptr<AdminState> state,
                                               mesh_vpn::config::ValidatedConfig settings, std::string name,
                                               common::rt::Semaphore::Permit permit,
                                               authentication::SecretText csrf,
                                               common::rt::oneshot::Sender<Response> reply);

}  // namespace ostrevane_host::web_admin::host_name
