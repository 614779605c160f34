// ServerConfig: what an endpoint needs to accept connection attempts: the server crypto
// configuration, the limits on unresolved attempts and their buffered datagrams, and the
// address-validation token settings. The host runs client endpoints only and builds none.
//
//   auto server = std::make_shared<quic::core::ServerConfig>();
//   server->crypto = crypto_config;
//   server->max_incoming = 256;
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "quic/core/crypto/tls_session.h"
#include "quic/core/time.h"
#include "quic/core/token.h"

namespace quic::core {

struct ServerConfig {
  std::shared_ptr<const crypto::CryptoServerConfig> crypto;
  std::size_t max_incoming = 0;                // unresolved attempts at once
  std::size_t incoming_buffer_size = 0;        // buffered bytes of one attempt
  std::uint64_t incoming_buffer_size_total = 0;  // buffered bytes of all attempts
  std::shared_ptr<const TokenKey> token_key;
  Duration retry_token_lifetime{};
  Duration validation_token_lifetime{};
  // Without a log validation tokens cannot be checked for reuse and never validate.
  std::shared_ptr<TokenReplayLog> validation_token_log;
  std::shared_ptr<const WallClock> time_source = std::make_shared<SystemWallClock>();
  // Whether clients may move to another address (a client never lets its server move).
  bool migration = true;
  // NEW_TOKEN frames a connection sends once the client's address is validated.
  std::uint32_t validation_token_count = 2;
};

}  // namespace quic::core
