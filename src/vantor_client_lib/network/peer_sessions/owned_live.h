// The network manager's owned send: a payload prepared for one peer over the live session kept
// for it (the session found or established, its route and first hop, the sealed and mined packet
// with its emission reservation), then sent once over that session and nowhere else
// (client::session::send_owned_prepared over the manager's tables). Every failure becomes the
// ClientError LiveSession, which shows the client layers' text unchanged.
//
//   auto ready = co_await peer_sessions::prepare_live_send(manager, local, peer, std::move(payload));
//   if (!ready) fail(ready.error().text());   // "live session identity is not registered", ...
//   auto sent = co_await peer_sessions::send_owned_live(manager, ready->session, ready->payload);
//   if (!sent) fail(sent.error().text());     // "prepared live session is no longer current", ...
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "vantor_client_lib/client/client_error.h"
#include "vantor_client_lib/client/owned_send.h"
#include "vantor_client_lib/client/prepared_live_session.h"

namespace vantor_client_lib::network {
class NetworkManager;
}

namespace vantor_client_lib::network::peer_sessions {

// A payload ready for its owned send: the session prepared for the peer and the packet with its
// reservation (released when this is dropped unsent).
struct PreparedLiveSend {
  client::session::PreparedLiveSession session;
  client::owned_send::ManagedPayload payload;
};

// The owned control send's preparation from the registered `local` identity to `target`: the
// size checked, the session found or established, the route waited for and its first hop
// connected, the packet sealed, mined and paced at the identity's upload budget; the prepared
// session taken from the manager's tables ("prepared live session is no longer current" when the
// session that sealed the packet is no longer the peer's).
boost::asio::awaitable<common::Result<PreparedLiveSend, client::ClientError>> prepare_live_send(
    std::shared_ptr<NetworkManager> manager, std::string local, std::string target, std::vector<std::uint8_t> payload);

boost::asio::awaitable<common::Result<void, client::ClientError>> send_owned_live(
    std::shared_ptr<NetworkManager> manager, client::session::PreparedLiveSession prepared,
    client::owned_send::ManagedPayload& payload);

}  // namespace vantor_client_lib::network::peer_sessions
