#include "mesh_vpn/userspace_gateway/home_mdns/sender_sockets.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <utility>

#include "common/unique_fd.h"

namespace mesh_vpn::userspace_gateway::home_mdns {

namespace asio = boost::asio;

namespace {

constexpr int kMulticastDnsTtl = 255;

template <class Value>
bool set(int fd, int level, int name, const Value& value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

common::Result<asio::ip::udp::socket, common::IoError> registered(const asio::any_io_executor& executor,
                                                                 common::UniqueFd fd, asio::ip::udp protocol) {
  asio::ip::udp::socket socket(executor);
  boost::system::error_code ec;
  socket.assign(protocol, fd.get(), ec);
  if (ec) return std::unexpected(common::IoError(ec.value()));
  (void)fd.release();
  return socket;
}

}  // namespace

common::Result<asio::ip::udp::socket, common::IoError> open_mdns_sender_v4(const asio::any_io_executor& executor,
                                                                          const asio::ip::address_v4& address) {
  common::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!fd) return std::unexpected(common::IoError::last());
  in_addr interface{};
  const auto bytes = address.to_bytes();
  std::memcpy(&interface, bytes.data(), 4);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_addr = interface;
  if (!set(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, interface) ||
      !set(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, kMulticastDnsTtl) ||
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) {
    return std::unexpected(common::IoError::last());
  }
  return registered(executor, std::move(fd), asio::ip::udp::v4());
}

common::Result<asio::ip::udp::socket, common::IoError> open_mdns_sender_v6(const asio::any_io_executor& executor,
                                                                          const asio::ip::udp::endpoint& address) {
  if (!address.address().is_v6()) return std::unexpected(common::IoError(EAFNOSUPPORT));
  common::UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!fd) return std::unexpected(common::IoError::last());
  const auto v6 = address.address().to_v6();
  const int one = 1;
  const int scope = static_cast<int>(v6.scope_id());
  sockaddr_in6 bound{};
  bound.sin6_family = AF_INET6;
  bound.sin6_port = htons(address.port());
  const auto bytes = v6.to_bytes();
  std::memcpy(&bound.sin6_addr, bytes.data(), 16);
  bound.sin6_scope_id = v6.scope_id();
  if (!set(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, one) || !set(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_IF, scope) ||
      !set(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS, kMulticastDnsTtl) ||
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) {
    return std::unexpected(common::IoError::last());
  }
  return registered(executor, std::move(fd), asio::ip::udp::v6());
}

}  // namespace mesh_vpn::userspace_gateway::home_mdns
