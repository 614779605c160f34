// The engine's direct send over the relay client: each VPN payload goes to its peer through the
// network manager's live send (vantor_client_lib's peer_sessions::send_managed). The send is made
// before the engine and its manager exist, so the manager is attached once the engine started;
// before that, and after the manager is gone, a send fails with "Not connected".
//
//   auto relay_send = std::make_shared<mesh::RelaySend>();
//   services.direct_send = relay_send;
//   auto session = co_await service::start_mesh(std::move(start), std::move(services));
//   relay_send->attach(session->engine->network_manager());
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mesh_vpn/mesh/send.h"

namespace vantor_client_lib::network {
class NetworkManager;
}

namespace mesh_vpn::mesh {

class RelaySend final : public DirectSend {
 public:
  // Held weakly: the send never keeps a stopped relay client alive.
  void attach(const std::shared_ptr<vantor_client_lib::network::NetworkManager>& manager);
  boost::asio::awaitable<common::Result<std::string, std::string>> send_direct(
      std::string sender, std::string target, std::vector<std::uint8_t> payload) override;
  common::rt::NowOrRest<common::Result<std::string, std::string>> send_direct_now(
      const std::string& sender, const std::string& target, std::vector<std::uint8_t>& payload) override;

 private:
  std::shared_ptr<vantor_client_lib::network::NetworkManager> manager();

  std::mutex mutex_;
  std::weak_ptr<vantor_client_lib::network::NetworkManager> manager_;
};

}  // namespace mesh_vpn::mesh
