// The network manager's owned send of one prepared payload over the live session prepared for
// its peer (client::session::send_owned_prepared over the manager's tables). Every failure of
// the client layers becomes the ClientError LiveSession, which shows their text unchanged.
//
//   auto sent = co_await peer_sessions::send_owned_live(manager, std::move(prepared), payload);
//   if (!sent) fail(sent.error().text());   // "prepared live session is no longer current", ...
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "vantor_client_lib/client/client_error.h"
#include "vantor_client_lib/client/owned_send.h"
#include "vantor_client_lib/client/prepared_live_session.h"

namespace vantor_client_lib::network {
class NetworkManager;
}

namespace vantor_client_lib::network::peer_sessions {

boost::asio::awaitable<common::Result<void, client::ClientError>> send_owned_live(
    std::shared_ptr<NetworkManager> manager, client::session::PreparedLiveSession prepared,
    client::owned_send::ManagedPayload& payload);

}  // namespace vantor_client_lib::network::peer_sessions
