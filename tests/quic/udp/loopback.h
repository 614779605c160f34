// Real UDP sockets on loopback for the socket-layer and runtime tests: bound sockets of either
// family, and a receive that waits a bounded time.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/unique_fd.h"
#include "quic/udp/imp.h"
#include "quic/udp/transmit.h"

namespace quic_udp_test {

using quic::udp::IpAddress;
using quic::udp::ReceiveMeta;
using quic::udp::SocketAddress;

inline IpAddress ip(std::string_view text) { return IpAddress::parse(text).value(); }

inline SocketAddress address(std::string_view text, std::uint16_t port = 0) { return SocketAddress{ip(text), port, 0, 0}; }

// A UDP socket bound to `at`; an IPv6 socket is IPv6-only when `v6only`, dual-stack otherwise.
inline common::UniqueFd bind_udp(const SocketAddress& at, bool v6only = false, int protocol = 0) {
  const int family = at.ip.is_v4() ? AF_INET : AF_INET6;
  common::UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, protocol));
  EXPECT_TRUE(fd) << "socket: " << std::strerror(errno);
  if (family == AF_INET6) {
    int value = v6only ? 1 : 0;
    EXPECT_EQ(::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &value, sizeof value), 0);
  }
  sockaddr_storage storage;
  const socklen_t length = quic::udp::imp::to_sockaddr(at, storage);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length), 0) << "bind: " << std::strerror(errno);
  return fd;
}

// A bound socket prepared for QUIC.
inline common::UniqueFd prepared_udp(const SocketAddress& at, bool v6only = false, int protocol = 0) {
  auto fd = bind_udp(at, v6only, protocol);
  auto ok = quic::udp::imp::prepare_socket(fd.get());
  EXPECT_TRUE(ok) << ok.error().text();
  return fd;
}

inline std::uint16_t port_of(int fd) { return quic::udp::imp::local_address(fd).value().port; }

struct Received {
  std::vector<std::uint8_t> bytes;
  ReceiveMeta meta;
};

// The next datagram on a prepared socket, or nothing after `timeout`.
inline std::optional<Received> receive(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  std::vector<std::uint8_t> buffer(70000);
  std::span<std::uint8_t> buffers[] = {buffer};
  ReceiveMeta meta[1];
  auto n = quic::udp::imp::recv(fd, buffers, meta);
  if (!n) {
    ADD_FAILURE() << "recv: " << n.error().text();
    return std::nullopt;
  }
  buffer.resize(meta[0].len);
  return Received{std::move(buffer), meta[0]};
}

inline std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return bytes;
}

}  // namespace quic_udp_test
