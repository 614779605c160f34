// The stale-lease recovery that the service removal runs: removes what a native forwarding
// lease left by a previous host (a crashed one, or one that has exited) still owns, through the
// Stale recovery script.
//
//   auto answer = co_await kernel_gateway::windows::recover_stale_lease();
//   auto done = kernel_gateway::windows::recover_stale_lease_to_end();    // on a runtime of its own
//
// A lease whose owner still runs is refused ("Another live Ostrevane process owns native
// forwarding." in the script's failure line) and left as it is.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::kernel_gateway::windows {

// Composes the Stale recovery script (with the availability library) and runs it: the runner's
// answer.
boost::asio::awaitable<common::Result<std::string, VpnError>> recover_stale_lease();
// The same run to its end on an event loop of its own, for callers without one.
common::Result<std::string, VpnError> recover_stale_lease_to_end();

// True when the journal key exists in the key store in any form (a link or a foreign directory
// included: the script judges those). Without it the script would find nothing to recover, so a
// machine that never used native forwarding, and has no Windows tool stand-in, needs no run.
bool forwarding_journal_present();

}  // namespace mesh_vpn::kernel_gateway::windows
