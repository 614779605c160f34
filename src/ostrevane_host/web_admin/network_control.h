// The routes with which the owner turns administration over the home network on or off and
// manages its one firewall permission: GET and POST /api/network (the LAN settings, the
// listener's state, its URL and the rule's state) and POST /api/firewall (allow or remove the
// rule for the current scope). Every failure is a message reply {"message"} with its status.
//
//   co_return co_await network_control::get_network(std::move(request));    // the NetworkView
//   co_return co_await network_control::set_network(std::move(request));    // applied, then the view
//   co_return co_await network_control::set_firewall(std::move(request));   // the rule state afterwards
//
// Both POSTs only try the host action lock (409 when taken) and hand it to a task of their own,
// which keeps it until the change has ended, also when the browser left or the request guard gave
// up, so that a LAN or firewall change is never abandoned half-way.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/result.h"
#include "common/rt/oneshot.h"
#include "common/rt/semaphore.h"
#include "ostrevane_host/web_admin/api_frame.h"
#include "ostrevane_host/web_admin/network/lan_state.h"
#include "ostrevane_host/windows_firewall.h"

namespace ostrevane_host::web_admin::network_control {

using windows_firewall::Scope;

inline constexpr std::string_view kScopeRefused = "LAN access requires this host's private IPv4 address inside a private subnet";

// The scope check of the firewall change and the elevated worker: a private address strictly
// inside a private subnet (neither its network nor its broadcast address; /31 and /32 never
// pass), the subnet's host bits cleared in the answer. Whether the address is this host's is
// not looked at (the listener's bind finds that out).
common::Result<Scope, std::string> check_lan_address(boost::asio::ip::address_v4 address,
                                                     const common::ip_network::IpNetwork& allowed_network);

// A status and a message, for a message reply.
struct Refusal {
  unsigned status;
  std::string message;
};

// The scope of a snapshot: 409 when it has no scope or its listener is not active, 422 when the
// scope fails check_lan_address.
common::Result<Scope, Refusal> validate_scope(const network::LanAdministrationState& snapshot);

// The NetworkView of GET /api/network (also after a change): the snapshot, the port, the LAN URL
// while active and, while active, the rule's state or the fixed unconfirmed text.
boost::asio::awaitable<common::Result<nlohmann::ordered_json, Refusal>> build_network_view(std::shared_ptr<AdminState> state);

boost::asio::awaitable<Response> get_network(ApiRequest request);
boost::asio::awaitable<Response> set_network(ApiRequest request);
boost::asio::awaitable<Response> set_firewall(ApiRequest request);

// The task of POST /api/network: the settings checked again, sent to the LAN listener through the
// change channel, then the view. Its answer goes to `reply`; the permit goes when it ends.
boost::asio::awaitable<void> apply_settings_change(std::shared_ptr<AdminState> state, common::rt::Semaphore::Permit permit,
                                                   network::Settings settings, common::rt::oneshot::Sender<Response> reply);

}  // namespace ostrevane_host::web_admin::network_control
