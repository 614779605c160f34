// The home-network watch of the administration: follows the home network the host serves and
// saves a changed one. Stand-in until home-network detection exists on this platform: it keeps
// the saved home network and waits until the administration drops it.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "common/result.h"

namespace ostrevane_host::web_admin {
struct AdminState;
}

namespace ostrevane_host::web_admin::home_network {

// Runs for the life of the administration; ending at all is a fault of the administration.
boost::asio::awaitable<common::Result<void, common::Error>> watch(std::shared_ptr<AdminState> state);

}  // namespace ostrevane_host::web_admin::home_network
