#include "vantor_client_lib/network/peer_sessions/owned_live.h"

#include <utility>

#include "vantor_client_lib/client/session/owned_send.h"
#include "vantor_client_lib/network/network_manager.h"

namespace vantor_client_lib::network::peer_sessions {

boost::asio::awaitable<common::Result<void, client::ClientError>> send_owned_live(
    std::shared_ptr<NetworkManager> manager, client::session::PreparedLiveSession prepared,
    client::owned_send::ManagedPayload& payload) {
  std::shared_ptr<common::rt::Clock> clock = manager->clock();
  std::shared_ptr<const PreparedSessionSource> source = std::move(manager);
  auto sending = client::session::send_owned_prepared(std::move(source), std::move(prepared), payload, std::move(clock));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(client::ClientError::of(client::ClientError::Kind::LiveSession, sent.error().full_text()));
  co_return common::Result<void, client::ClientError>{};
}

}  // namespace vantor_client_lib::network::peer_sessions
