// The LAN administration loop: serves the administration over HTTPS on the home network while
// LAN administration is on, and applies LAN settings changes. Stand-in until the LAN listener
// exists: the saved settings are loaded (so a malformed network.toml still fails the start), the
// LAN state stays inactive, and the loop waits for its stop notification.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "common/result.h"
#include "ostrevane_host/web_admin/network/lan_state.h"

namespace ostrevane_host::web_admin {
struct AdminState;
}

namespace ostrevane_host::web_admin::network {

boost::asio::awaitable<common::Result<void, common::Error>> run_home_network_admin(
    std::shared_ptr<LanAdministration> lan, std::shared_ptr<AdminState> state);

}  // namespace ostrevane_host::web_admin::network
