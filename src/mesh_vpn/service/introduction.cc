/*
 * Sends an already encoded request over the mesh and turns a failure into one warning, so whoever
 * awaits it gets no result to handle.
 */
#include "mesh_vpn/service/introduction.h"

#include "common/log.h"
#include "mesh_vpn/service/host_loop.h"

namespace mesh_vpn::sharing::link {

boost::asio::awaitable<void> send_introduction(std::shared_ptr<service::HostMesh> mesh, std::vector<std::uint8_t> request,
                                               std::string host) {
  // The parameters are taken by value, so the coroutine itself keeps the mesh alive while
  // suspended.
  auto sent = co_await mesh->send_payload(std::move(host), std::move(request));
  if (!sent)
    common::log::warn("mesh_vpn::sharing::link", "Home introduction request could not reach the host",
                      {{"error", sent.error().text()}});
}

}  // namespace mesh_vpn::sharing::link
