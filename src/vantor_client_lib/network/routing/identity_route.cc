#include "vantor_client_lib/network/routing/identity_route.h"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "vantor_client_lib/network/announce/announce.h"
#include "vantor_client_lib/network/delivery_tables.h"
#include "vantor_client_lib/network/peer_sessions/channel.h"
#include "vantor_client_lib/vocabulary.h"

namespace vantor_client_lib::network::routing {

namespace asio = boost::asio;

namespace {

// A fresh handshake of the identity on the connection, then its route confirmed (the new view
// replaces the stored one only then, so sends keep their view meanwhile).
asio::awaitable<common::Result<void, std::string>> announce_again(std::shared_ptr<NetworkManager> manager,
                                                                  const RelayConnection& connection,
                                                                  const std::string& local) {
  using Failed = std::unexpected<std::string>;
  auto inputs = announce::identity_inputs(*manager, local);
  if (!inputs) co_return Failed(std::string("identity is not registered"));
  if (!connection.client) co_return Failed(std::string("relay disconnected before route confirmation"));
  const client::RelayClient existing = *connection.client;
  auto made = co_await peer_sessions::authenticate_identity(existing, *inputs);
  if (!made) co_return Failed(std::move(made.error()));
  auto confirmed = announce::confirm_identity_route(*manager, connection, local, *made, inputs->peer_sessions);
  if (!confirmed) co_return Failed(std::move(confirmed.error()));
  if (!*confirmed) co_return Failed(std::string("identity changed during relay authentication"));
  co_return common::Result<void, std::string>{};
}

}  // namespace

asio::awaitable<void> restore_identity_route(std::shared_ptr<NetworkManager> manager, RelayConnection connection,
                                             std::string local) {
  auto announcing = announce_again(manager, connection, local);
  auto announced = co_await std::move(announcing);
  if (!announced)
    tables_of(*manager).emit_diagnostic(fmt::format("Failed to restore identity route for {}: {}", short_id(local), announced.error()));
}

bool start_restore_identity_route(const std::shared_ptr<NetworkManager>& manager, const std::string& relay,
                                  RelayConnection connection, std::string local) {
  std::string key = relay + "\n" + local;
  if (!tables_of(*manager).restoring_routes.try_insert(key, {})) return false;
  asio::co_spawn(
      tables_of(*manager).runtime,
      [](std::shared_ptr<NetworkManager> m, RelayConnection c, std::string id, std::string k) -> asio::awaitable<void> {
        struct Done {
          NetworkManager& manager;
          const std::string& key;
          ~Done() { tables_of(manager).restoring_routes.remove(key); }
        } done{*m, k};
        co_await restore_identity_route(m, std::move(c), std::move(id));
      }(manager, std::move(connection), std::move(local), std::move(key)),
      asio::detached);
  return true;
}

}  // namespace vantor_client_lib::network::routing
