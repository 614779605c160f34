// The account-linking watch of the administration: follows the host's link to an Ostrevane
// account and publishes its notice. Stand-in until account linking exists: no host holds a link
// yet, so it waits until the administration drops it.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "common/result.h"

namespace ostrevane_host::web_admin {
struct AdminState;
}

namespace ostrevane_host::web_admin::account_linking {

// Runs for the life of the administration; any end is a fault of the administration.
boost::asio::awaitable<common::Result<void, common::Error>> watch(std::shared_ptr<AdminState> state);

}  // namespace ostrevane_host::web_admin::account_linking
