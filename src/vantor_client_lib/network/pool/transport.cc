/*
 * Gives the pool a connected relay transport, either straight from the underlay hook or by
 * building a QUIC client from the relay configuration and connecting it.
 */
#include "vantor_client_lib/network/pool/transport.h"

#include "common/result.h"
#include "relay_lib/transport/quic_client/connect.h"
#include "relay_lib/transport/quic_client/quic_client.h"
#include "vantor_client_lib/network/manager_context.h"

namespace vantor_client_lib::network::pool {

namespace quic_client = relay_lib::transport::quic_client;

boost::asio::awaitable<common::Result<std::shared_ptr<quic_client::QuicClient>, std::string>> connect_transport(
    std::shared_ptr<ManagerContext> manager, std::string relay_address) {
  if (manager->config.underlay_hook) co_return co_await manager->config.underlay_hook->connect(std::move(relay_address));
  auto built = quic_client::build_client_config(manager->relay_config->quic);
  if (!built) co_return std::unexpected(std::move(built.error()));
  auto transport = std::make_shared<quic_client::QuicClient>(std::move(*built));
  // This coroutine's frame owns the transport while the connect works on it through a reference.
  // It is returned only once connected; on an error this handle is dropped and just the message
  // goes back.
  auto connected = co_await quic_client::connect(*transport, relay_address, manager->resolver());
  if (!connected) co_return std::unexpected(std::move(connected.error().message));
  co_return transport;
}

}  // namespace vantor_client_lib::network::pool
