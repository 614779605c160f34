#include <boost/asio/this_coro.hpp>

#include "common/rt/task_set.h"
#include "relay_lib/circuit/manager.h"
#include "relay_lib/transport/quic_client/quic_client.h"
#include "vantor_client_lib/client/relay_client.h"
#include "vantor_client_lib/network/admin/announce_task.h"
#include "vantor_client_lib/network/network_manager.h"
#include "vantor_client_lib/network/pool/pool.h"

namespace vantor_client_lib::network::pool {
namespace asio = boost::asio;
namespace quic_client = relay_lib::transport::quic_client;

namespace {

// A connection whose path no longer answers is closed; its relay task then runs the normal
// disconnection clean-up.
asio::awaitable<void> probe_connection(std::shared_ptr<NetworkManager> manager,
                                       std::shared_ptr<client::RelayClient> connection) {
  // Named, not a braced temporary: g++ 12 copies such a coroutine argument bitwise.
  client::RelayClient probed = *connection;
  auto [unused, alive] = co_await client::RelayClient::probe_path_liveness(std::move(probed));
  (void)unused;
  if (alive) co_return;
  manager->emit_diagnostic("Relay " + connection->relay_address + " path is dead after network change: " + alive.error());
  if (connection->transport) quic_client::log_transport_closing(*connection->transport);
}

class RelayManagerTasks final : public ManagerTasks {
 public:
  asio::awaitable<void> announce_identity(std::shared_ptr<NetworkManager> manager, std::string identity) override {
    co_await admin::announce_identity_task(std::move(manager), std::move(identity));
  }
  asio::awaitable<void> refresh_topology(std::shared_ptr<NetworkManager> manager,
                                         std::vector<RelayConnection> connections) override {
    co_await pool::refresh_topology(std::move(manager), std::move(connections));
  }
};

}  // namespace

asio::awaitable<void> refresh_topology(std::shared_ptr<NetworkManager> manager, std::vector<RelayConnection> connections) {
  {
    common::rt::TaskSet<void> probes(co_await asio::this_coro::executor);
    for (const auto& connection : connections)
      if (connection.client) probes.spawn(probe_connection(manager, connection.client));
    co_await probes.join_all();
  }
  manager->topology_refresh_started = false;
  relay_lib::circuit::notify_state_change(*manager->circuits);
  manager->identity_ready->notify_one();
  manager->relay_wake->notify_one();
}

std::shared_ptr<ManagerTasks> manager_tasks() { return std::make_shared<RelayManagerTasks>(); }

}  // namespace vantor_client_lib::network::pool
