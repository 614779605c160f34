// Waiting for the next change of a network change watch (native_home/windows/watch.h).
//
//   for (;;) {
//     if (auto woke = co_await native_home::watch::watch_dns_configuration(watch); !woke) co_return woke.error();
//     reinspect();   // a burst of changes wakes the loop once
//   }
#pragma once

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/native_home/windows/watch.h"

namespace mesh_vpn::native_home::watch {

// Completes after the watch's next change signal (at once when one is pending), or with `Route`
// "Home DNS configuration watch stopped" once the watch has failed. The watch must outlive the
// wait; an abort through the cancellation slot ends the wait.
boost::asio::awaitable<common::Result<void, VpnError>> watch_dns_configuration(windows::watch::NetworkWatch& watch);

}  // namespace mesh_vpn::native_home::watch
