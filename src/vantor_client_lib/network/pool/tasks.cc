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
// disconnection clean-up. The probe holds the manager only weakly: a report finds it or is dropped.
asio::awaitable<void> probe_connection(std::weak_ptr<NetworkManager> manager,
                                       std::shared_ptr<client::RelayClient> connection) {
  // Named, not a braced temporary: g++ 12 copies such a coroutine argument bitwise.
  client::RelayClient probed = *connection;
  auto [unused, alive] = co_await client::RelayClient::probe_path_liveness(std::move(probed));
  (void)unused;
  if (alive) co_return;
  if (auto held = manager.lock())
    held->emit_diagnostic("Relay " + connection->relay_address + " path is dead after network change: " + alive.error());
  if (connection->transport) quic_client::log_transport_closing(*connection->transport);
}

class RelayManagerTasks final : public ManagerTasks {
 public:
  asio::awaitable<void> announce_identity(std::shared_ptr<NetworkManager> manager, std::string identity) override {
    co_await admin::announce_identity_task(std::move(manager), std::move(identity));
  }
  // Not a coroutine: the re-check keeps no strong handle of the manager while it waits.
  asio::awaitable<void> refresh_topology(std::shared_ptr<NetworkManager> manager,
                                         std::vector<RelayConnection> connections) override {
    return ended(pool::recheck_after_network_change(manager, std::move(connections)));
  }

 private:
  static asio::awaitable<void> ended(asio::awaitable<common::Result<void, std::string>> recheck) {
    (void)co_await std::move(recheck);
  }
};

}  // namespace

asio::awaitable<common::Result<void, std::string>> recheck_after_network_change(
    std::weak_ptr<NetworkManager> manager, std::vector<RelayConnection> connections) {
  {
    common::rt::TaskSet<void> probes(co_await asio::this_coro::executor);
    for (const auto& connection : connections) {
      if (!connection.client) break;
      probes.spawn(probe_connection(manager, connection.client));
    }
    // Probes that fail or are cancelled are dropped without a report.
    co_await probes.join_all();
  }
  auto held = manager.lock();
  if (!held) co_return std::unexpected(std::string("network manager stopped"));
  held->topology_refresh_started = false;
  relay_lib::circuit::notify_state_change(*held->circuits);
  held->identity_ready->notify_one();
  held->relay_wake->notify_one();
  co_return common::Result<void, std::string>{};
}

std::shared_ptr<ManagerTasks> manager_tasks() { return std::make_shared<RelayManagerTasks>(); }

}  // namespace vantor_client_lib::network::pool
