/*
 * Builds a QUIC client endpoint on a new UDP socket in a fixed order: open, allow IPv4 on an IPv6
 * socket, bind, size the receive buffer, then pick a shard and hand the socket over. The socket
 * calls go through the given SocketApi, which turns a failed call into an IoError. A failure ends
 * the set-up and closes the socket, except in the dual-stack step, where it is only logged.
 */
#include "relay_lib/transport/quic_client/client_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

#include "common/log.h"
#include "common/result.h"
#include "common/rt/runtime.h"
#include "quic/udp/imp.h"

namespace relay_lib::transport::quic_client::client_socket {

namespace core = ::quic::core;
namespace log = common::log;

namespace {

constexpr std::string_view kTarget = "relay_lib::transport::quic_client::client_socket";

// Takes the return code straight from the system call: the error is read afterwards, so another
// call in between could replace it.
common::Result<void, common::IoError> ok_or_last(int rc) {
  if (rc != 0) return std::unexpected(common::IoError::last());
  return {};
}

}  // namespace

common::Result<common::UniqueFd, common::IoError> SocketApi::open_udp(core::IpAddress::Family family) const {
  common::UniqueFd fd(::socket(family == core::IpAddress::Family::V4 ? AF_INET : AF_INET6,
                               SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!fd) return std::unexpected(common::IoError::last());
  return fd;
}

common::Result<void, common::IoError> SocketApi::set_v6_only(int fd, bool on) const {
  int value = on ? 1 : 0;
  return ok_or_last(::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &value, sizeof value));
}

common::Result<void, common::IoError> SocketApi::bind(int fd, const core::SocketAddress& at) const {
  // Large enough for an IPv4 or an IPv6 address; bind gets the length that the conversion returns
  // for the family in use.
  sockaddr_storage storage{};
  const socklen_t length = ::quic::udp::imp::to_sockaddr(at, storage);
  return ok_or_last(::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length));
}

common::Result<int, common::IoError> SocketApi::receive_buffer(int fd) const {
  int value = 0;
  socklen_t length = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &value, &length) != 0) return std::unexpected(common::IoError::last());
  return value;
}

common::Result<void, common::IoError> SocketApi::set_receive_buffer(int fd, int bytes) const {
  return ok_or_last(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes));
}

const SocketApi& system_api() {
  static const SocketApi api;
  return api;
}

common::Result<::quic::runtime::Endpoint, common::IoError> create_endpoint(const core::SocketAddress& local,
                                                                          const SocketApi& api) {
  const bool v6 = !local.ip.is_v4();
  auto socket = api.open_udp(local.ip.family());
  if (!socket) return std::unexpected(socket.error());
  // Every return below closes the socket with `socket`.
  const int fd = socket->get();
  // Comes before bind because Linux refuses to change IPV6_V6ONLY on a bound socket. If the call
  // fails, the socket keeps the system's default and may carry IPv6 only.
  if (v6) {
    if (auto dual = api.set_v6_only(fd, false); !dual) {
      log::debug(kTarget, "Unable to make QUIC client socket dual-stack", {{"error", dual.error().text()}});
    }
  }
  if (auto bound = api.bind(fd, local); !bound) return std::unexpected(bound.error());
  auto before = api.receive_buffer(fd);
  if (!before) return std::unexpected(before.error());
  // A buffer already at or above the request is left alone, since setting it could shrink it.
  if (*before < kReceiveBufferRequest) {
    if (auto set = api.set_receive_buffer(fd, kReceiveBufferRequest); !set) return std::unexpected(set.error());
  }
  auto effective = api.receive_buffer(fd);
  if (!effective) return std::unexpected(effective.error());
  // Warns only if the buffer started short and is still short. On Linux with a start and a cap of
  // 212992, the grant reads back doubled as 425984, below 524288, so it is limited; with a cap of
  // 1048576 the full request reads back as 1048576 and is not.
  const bool limited = *before < kReceiveBufferRequest && *effective < kReceiveBufferRequest;
  log::emit(limited ? log::Level::Warn : log::Level::Info, kTarget,
            limited ? "Operating system limited QUIC client UDP receive capacity"
                    : "QUIC client UDP receive capacity configured",
            {{"receive_buffer_before_bytes", *before},
             {"receive_buffer_requested_bytes", kReceiveBufferRequest},
             {"receive_buffer_effective_bytes", *effective}});

  // The endpoint and its connection's drivers run on one shard, so that a datagram is received,
  // opened and answered on one thread; connections spread over the shards.
  auto placement = common::rt::Runtime::place_connection();
  // On this return the socket, though already bound, is closed again.
  if (!placement) return std::unexpected(common::IoError(ENOTSUP, "No async runtime found"));
  auto runtime = std::make_shared<::quic::runtime::runtime::RuntimeAdapter>(std::move(placement->executor),
                                                                            std::move(placement->lease));
  // Ownership of the descriptor leaves this function here, so neither `socket` nor the raw `fd`
  // may be used afterwards.
  return ::quic::runtime::Endpoint::create(core::EndpointConfig::defaults(), nullptr, std::move(*socket),
                                           std::move(runtime));
}

}  // namespace relay_lib::transport::quic_client::client_socket
