// The answers a local identity sends back to a peer's peer-session request: each in a task of
// its own, at most 32 at once, bounded by 10 s, ended early when the identity's registration ends.
//
//   bool started = peer_sessions::spawn_control_response(manager, target, entry, sender, frame, send);
//   if (!started) drop("SESSION DROP: response capacity exhausted");
//
// The send itself (a Reply control over a verified circuit) is handed in, so that the bound and
// the capacity can be driven without a relay. A failure reaches the application as the
// diagnostic "Peer session response failed: " + its text, unless the manager is gone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/duration.h"
#include "common/result.h"
#include "common/rt/clock.h"
#include "relay_lib/errors.h"

namespace vantor_client_lib::network {
class NetworkManager;
struct IdentityEntry;
}  // namespace vantor_client_lib::network

namespace vantor_client_lib::network::peer_sessions {

inline constexpr common::Duration kResponseTimeout = common::Duration::from_secs(10);

// Sends `frame` from `local` to `peer` (peer_sessions::control with the Reply exchange).
using ResponseSend = std::function<boost::asio::awaitable<common::Result<void, relay_lib::errors::PeerSessionError>>(
    std::shared_ptr<NetworkManager> manager, std::string local, std::string peer, std::vector<std::uint8_t> frame)>;

struct ResponseSender {
  ResponseSend send;
  std::shared_ptr<common::rt::Clock> clock = common::rt::Clock::steady();  // the 10 s bound's
};

// False when all 32 permits are taken or `entry` is no longer the identity's registration;
// otherwise the task is started in the manager's control tasks (finished ones are reaped first)
// holding its permit until it ends, and the answer is true.
bool spawn_control_response(const std::shared_ptr<NetworkManager>& manager, const std::string& identity,
                            const IdentityEntry& entry, const std::string& sender, std::vector<std::uint8_t> frame,
                            ResponseSender send);

}  // namespace vantor_client_lib::network::peer_sessions
