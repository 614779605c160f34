// ConnectionStart: everything a new connection is made of, as the endpoint hands it to the
// factory that makes the connection (Endpoint::connect, Endpoint::add_connection), with the
// side-specific arguments of a client (token store, server name) or a server.
//
//   auto connection = quic::core::Connection(std::move(start));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "quic/core/chacha_rng.h"
#include "quic/core/cid_generator.h"
#include "quic/core/config.h"
#include "quic/core/connection_id.h"
#include "quic/core/crypto/tls_session.h"
#include "quic/core/server_config.h"
#include "quic/core/socket_address.h"
#include "quic/core/time.h"
#include "quic/core/token_store.h"

namespace quic::core {

// The side-specific arguments of a new connection.
struct ClientSide {
  std::shared_ptr<NewTokenStore> token_store;
  std::string server_name;
};
struct ServerSide {
  std::shared_ptr<const ServerConfig> server_config;
  std::optional<ConnectionId> preferred_address_cid;
  bool address_validated = false;  // the client presented a valid Retry token
};
using SideArgs = std::variant<ClientSide, ServerSide>;

// Everything a new connection is made of; the factory passed to Endpoint::connect turns it into
// a connection.
struct ConnectionStart {
  std::shared_ptr<const EndpointConfig> endpoint_config;
  std::shared_ptr<const TransportConfig> transport_config;
  ConnectionId initial_dst_cid;
  ConnectionId local_cid;
  ConnectionId remote_cid;
  SocketAddress remote;
  std::optional<IpAddress> local_ip;
  std::unique_ptr<crypto::TlsSession> tls;
  const CidGenerator* cid_generator;  // valid while the factory runs
  Instant now;
  std::uint32_t version = 0;
  bool allow_mtu_discovery = false;
  ChaChaRng::Seed rng_seed{};
  SideArgs side;
};

}  // namespace quic::core
