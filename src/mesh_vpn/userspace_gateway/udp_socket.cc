#include "mesh_vpn/userspace_gateway/udp_socket.h"

namespace mesh_vpn::userspace_gateway {

common::Result<boost::asio::ip::udp::socket, common::IoError> adopt_udp_socket(const boost::asio::any_io_executor& executor,
                                                                              common::UniqueFd fd, bool v6) {
  boost::asio::ip::udp::socket socket(executor);
  boost::system::error_code ec;
  socket.assign(v6 ? boost::asio::ip::udp::v6() : boost::asio::ip::udp::v4(), fd.get(), ec);
  if (ec) return std::unexpected(common::IoError(ec.value()));
  (void)fd.release();
  return socket;
}

}  // namespace mesh_vpn::userspace_gateway
