// The server side of two of our endpoints in the tests and the benchmark: server settings whose
// sessions come from a TLS context with a fresh self-signed certificate for "relay.test" that
// selects the test protocol.
//
//   quic_runtime_test::ServerTls tls;
//   auto server = quic::runtime::Endpoint::create(EndpointConfig::defaults(), tls.config(), socket, adapter);
#pragma once

#include <memory>

#include "quic/core/crypto/tls_peer.h"
#include "quic/core/server_config.h"

namespace quic_runtime_test {

class ServerTls {
 public:
  std::shared_ptr<const quic::core::ServerConfig> config() const {
    auto server = std::make_shared<quic::core::ServerConfig>();
    server->crypto = quic::core::crypto::QuicServerConfig::make(ctx_.get());
    server->max_incoming = 16;
    server->incoming_buffer_size = 1 << 20;
    server->incoming_buffer_size_total = 1 << 24;
    return server;
  }

 private:
  bssl::UniquePtr<SSL_CTX> ctx_ = quic_test::server_context();
};

}  // namespace quic_runtime_test
