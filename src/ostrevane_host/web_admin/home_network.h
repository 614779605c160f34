// The home network of the administration: the two routes that list the eligible home
// connections and let the owner pick one, and the watch that detects the home connection again
// after every network change and applies it (restarting a running host once).
//
//   co_return co_await home_network::get_home_network(std::move(request));   // [{"interface","name"}]
//   co_return co_await home_network::set_home_network(std::move(request));   // the status document
//   members.spawn(home_network::home_network_watch(state));                  // for the administration's life
//
// The POST tries the host action lock (409 when taken); the watch waits for it, so a refresh
// never overlaps a settings change, a start, a stop or a device operation.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "common/result.h"
#include "common/rt/oneshot.h"
#include "common/rt/semaphore.h"
#include "mesh_vpn/config/validated.h"
#include "mesh_vpn/native_home/windows/watch.h"
#include "ostrevane_host/web_admin/api_frame.h"

namespace ostrevane_host::web_admin {
struct AdminState;
}

namespace ostrevane_host::web_admin::home_network {

// GET /api/home-network: the read session ("Sign in to view this host’s connections." with its
// status), then the inventory on the blocking pool: the eligible connections in inventory order
// as [{"interface": the selection name, "name": the connection name}]; 503 with the detection's
// text, 500 when the listing ended abnormally.
boost::asio::awaitable<Response> get_home_network(ApiRequest request);

// POST /api/home-network {"interface": name or null}: the body, the write session ("This network
// change could not be authorized."), the host action lock (409), then save_home_network_task in a
// task of its own that keeps the lock until it ends, whether or not this request still waits.
boost::asio::awaitable<Response> set_home_network(ApiRequest request);

// The selection on the blocking pool (the requested interface, the configuration's DNS servers;
// the next generation when the policy changed), the whole configuration checked (422 with the
// error text and ". Connect to your home Wi-Fi or Ethernet, then refresh connections here.",
// nothing saved), then save_host_settings; its answer goes to `reply`: the status document with
// `csrf`, or {"message"}. The permit goes when the task ends.
boost::asio::awaitable<void> save_home_network_task(std::shared_ptr<AdminState> state,
                                                    mesh_vpn::config::AppConfig current,
                                                    std::optional<std::string> interface,
                                                    common::rt::Semaphore::Permit permit,
                                                    authentication::SecretText csrf,
                                                    common::rt::oneshot::Sender<Response> reply);

// The home network detected again (the saved interface kept while it is there and eligible) on
// the blocking pool, then applied as every settings change is. The refreshed settings, and whether
// a running host was restarted with them; else the status: 500 (the detection ended abnormally),
// 503 (detection failed: WARN "Ostrevane home-network detection could not complete"), or the
// save's status. The caller holds the host action lock.
struct Refreshed {
  mesh_vpn::config::ValidatedConfig settings;
  bool restarted = false;
};
boost::asio::awaitable<common::Result<Refreshed, unsigned>> refresh_home_network(std::shared_ptr<AdminState> state);

// Opens the network change watch ("Home network setup failed: …") and follows it.
boost::asio::awaitable<common::Result<void, common::Error>> home_network_watch(std::shared_ptr<AdminState> state);

// Follows an open watch: each change notification, with the host action lock awaited, refreshes
// the home network; a host that ran or had failed (error phase) runs afterwards, one the owner
// stopped stays stopped. Ends only with an error: the watch stopped ("Home network setup failed:
// Home DNS configuration watch stopped") or the lock closed.
boost::asio::awaitable<common::Result<void, common::Error>> follow_home_network(
    std::shared_ptr<AdminState> state, mesh_vpn::native_home::windows::watch::NetworkWatch watch);

}  // namespace ostrevane_host::web_admin::home_network
