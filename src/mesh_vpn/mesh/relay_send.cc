#include "mesh_vpn/mesh/relay_send.h"

#include <utility>

#include "vantor_client_lib/network/peer_sessions/live_send.h"

namespace mesh_vpn::mesh {

void RelaySend::attach(const std::shared_ptr<vantor_client_lib::network::NetworkManager>& manager) {
  std::lock_guard lock(mutex_);
  manager_ = manager;
}

boost::asio::awaitable<common::Result<std::vector<std::uint8_t>, std::string>> RelaySend::send_direct(
    std::string sender, std::string target, std::vector<std::uint8_t> payload) {
  std::shared_ptr<vantor_client_lib::network::NetworkManager> manager;
  {
    std::lock_guard lock(mutex_);
    manager = manager_.lock();
  }
  if (!manager) co_return std::unexpected(std::string("Not connected"));
  auto sending = vantor_client_lib::network::peer_sessions::send_managed(std::move(manager), std::move(sender),
                                                                      std::move(target), std::move(payload));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(sent.error().full_text());
  co_return std::vector<std::uint8_t>(sent->begin(), sent->end());
}

}  // namespace mesh_vpn::mesh
