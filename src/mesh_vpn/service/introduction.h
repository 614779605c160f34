// The send of a Home introduction request of the sharing link to the host: once, over the mesh;
// the link waits for the host's answer on its own, so a failed send is only logged.
//
//   links.spawn(sharing::link::send_introduction(mesh, std::move(encoded), host_identity));
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace mesh_vpn::service {
class HostMesh;
}

namespace mesh_vpn::sharing::link {

// WARN "Home introduction request could not reach the host" with `error` when the send fails;
// never retries.
boost::asio::awaitable<void> send_introduction(std::shared_ptr<service::HostMesh> mesh, std::vector<std::uint8_t> request,
                                               std::string host);

}  // namespace mesh_vpn::sharing::link
