// The relay channel of an identity with peer sessions: the channel handshake runs only for the
// identity that its peer-session endpoint serves, so that a relay never carries one identity's
// sessions under another's channel.
//
//   auto client = co_await peer_sessions::authenticate({.transport = connected, .identity = inputs, ...});
//   auto view = co_await peer_sessions::authenticate_identity(*client, other_inputs);
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vantor_client_lib/client/relay_client.h"

namespace vantor_client_lib::network::peer_sessions {

inline constexpr std::string_view kIdentityMismatch =
    "peer session manager identity does not match the channel identity";

// client::RelayClient::authenticate, refused with kIdentityMismatch first when the inputs'
// peer-session endpoint is missing or serves another identity.
boost::asio::awaitable<client::RelayClient::ClientResult> authenticate(client::Authentication inputs);
// client::RelayClient::authenticate_identity, with the same check first.
boost::asio::awaitable<client::RelayClient::ClientResult> authenticate_identity(client::RelayClient existing,
                                                                                client::IdentityInputs identity);

}  // namespace vantor_client_lib::network::peer_sessions
