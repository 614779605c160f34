// Two of our endpoints on loopback, a server (the runtime's accept, with a fresh certificate for
// "relay.test") and a client, and the connection between them once both ends are established:
// the set-up of the transfer tests, the allocation tests and the benchmark. Free of the test
// framework, so that the benchmark can use it too.
//
//   auto pair = quic_runtime_test::EndpointPair::make(adapter, adapter, client_config);
//   auto both = co_await pair->connect();   // {client side, server side} or the failure's text
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/unique_fd.h"
#include "quic/core/config.h"
#include "quic/runtime/endpoint.h"
#include "quic/runtime/server_tls.h"

namespace quic_runtime_test {

// A UDP socket bound to 127.0.0.1 on a port of the system's choice.
inline common::Result<common::UniqueFd, std::string> loopback_udp_socket() {
  common::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0)
    return std::unexpected(std::string("bind: ") + std::strerror(errno));
  return fd;
}

class EndpointPair {
 public:
  // The server endpoint runs on `server_runtime`, the client endpoint (with `client` as its
  // default configuration) on `client_runtime`; each over a socket bound to 127.0.0.1.
  static common::Result<EndpointPair, std::string> make(
      std::shared_ptr<quic::runtime::runtime::RuntimeAdapter> server_runtime,
      std::shared_ptr<quic::runtime::runtime::RuntimeAdapter> client_runtime, quic::core::ClientConfig client) {
    EndpointPair pair;
    auto server_socket = loopback_udp_socket();
    if (!server_socket) return std::unexpected(server_socket.error());
    auto server = quic::runtime::Endpoint::create(quic::core::EndpointConfig::defaults(), pair.tls->config(),
                                                  std::move(*server_socket), std::move(server_runtime));
    if (!server) return std::unexpected("server endpoint: " + server.error().text());
    auto client_socket = loopback_udp_socket();
    if (!client_socket) return std::unexpected(client_socket.error());
    auto made = quic::runtime::Endpoint::create(quic::core::EndpointConfig::defaults(), nullptr,
                                                std::move(*client_socket), std::move(client_runtime));
    if (!made) return std::unexpected("client endpoint: " + made.error().text());
    made->set_default_client_config(std::move(client));
    pair.server.emplace(std::move(*server));
    pair.client.emplace(std::move(*made));
    return pair;
  }

  // A new connection from the client to the server, accepted there: {client side, server side}
  // once both are established, or what failed.
  boost::asio::awaitable<common::Result<std::pair<quic::runtime::Connection, quic::runtime::Connection>, std::string>>
  connect() {
    using Both = std::pair<quic::runtime::Connection, quic::runtime::Connection>;
    auto connecting = client->connect(server->local_addr().value(), "relay.test");
    if (!connecting) co_return std::unexpected<std::string>("connect: " + connecting.error().text());
    auto accepting = co_await server->accept();
    if (!accepting) co_return std::unexpected<std::string>("the server endpoint's driver is gone");
    auto server_side = co_await accepting->established();
    if (!server_side) co_return std::unexpected<std::string>("server side: " + server_side.error().text());
    auto client_side = co_await connecting->established();
    if (!client_side) co_return std::unexpected<std::string>("client side: " + client_side.error().text());
    co_return Both{std::move(*client_side), std::move(*server_side)};
  }

  // The certificate outlives the server endpoint (declared first, it goes last).
  std::unique_ptr<ServerTls> tls = std::make_unique<ServerTls>();
  std::optional<quic::runtime::Endpoint> server, client;

 private:
  EndpointPair() = default;
};

}  // namespace quic_runtime_test
