#include "mesh_vpn/userspace_gateway/unconnected_udp.h"

#include <sys/socket.h>

#include <cerrno>

#include "common/unique_fd.h"
#include "mesh_vpn/userspace_gateway/udp_socket.h"

namespace mesh_vpn::userspace_gateway {

common::Result<boost::asio::ip::udp::socket, common::IoError> bind_unconnected_udp(
    const boost::asio::any_io_executor& executor,
    const common::Result<std::optional<boost::asio::ip::udp::endpoint>, common::IoError>& local) {
  if (!local) return std::unexpected(local.error());
  if (!*local) return std::unexpected(common::IoError(EADDRNOTAVAIL, "could not resolve to any addresses"));
  const auto& endpoint = **local;
  const bool v6 = endpoint.address().is_v6();
  common::UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!fd) return std::unexpected(common::IoError::last());
  if (::bind(fd.get(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0)
    return std::unexpected(common::IoError::last());
  // An unconnected UDP socket on Linux is told of no ICMP error of an earlier send (that takes
  // IP_RECVERR, never set here), so there is no connection-reset or network-reset report to
  // switch off as there is elsewhere.
  return adopt_udp_socket(executor, std::move(fd), v6);
}

}  // namespace mesh_vpn::userspace_gateway
