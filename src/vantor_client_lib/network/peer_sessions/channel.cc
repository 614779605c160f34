#include "vantor_client_lib/network/peer_sessions/channel.h"

#include "common/result.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "vantor_client_lib/network/peer_sessions/peer_sessions.h"

namespace vantor_client_lib::network::peer_sessions {
namespace {

namespace asio = boost::asio;

// The endpoint is present and serves the identity of `signing`.
bool serves(const std::shared_ptr<PeerSessionEndpoint>& endpoint, const relay_lib::crypto::asymmetric::LocalSigningKey& signing) {
  return endpoint && endpoint->local_identity() == relay_lib::crypto::asymmetric::encode_identity(signing.identity());
}

}  // namespace

asio::awaitable<client::RelayClient::ClientResult> authenticate(client::Authentication inputs) {
  if (!serves(inputs.identity.peer_sessions, *inputs.identity.signing))
    co_return std::unexpected(std::string(kIdentityMismatch));
  co_return co_await client::RelayClient::authenticate(std::move(inputs));
}

asio::awaitable<client::RelayClient::ClientResult> authenticate_identity(client::RelayClient existing,
                                                                         client::IdentityInputs identity) {
  if (!serves(identity.peer_sessions, *identity.signing)) co_return std::unexpected(std::string(kIdentityMismatch));
  co_return co_await client::RelayClient::authenticate_identity(std::move(existing), std::move(identity));
}

}  // namespace vantor_client_lib::network::peer_sessions
