// The TLS session of a QUIC connection as the channel handshake reads it: the negotiated
// application protocol and the keying-material exporter. The view holds a handle of the
// connection, so it keeps the connection open while it lives.
//
//   auto session = quic_client::tls_session(*client.connection());
//   auto binding = channel_handshake::exporter_binding(*session);
#pragma once

#include <memory>

#include "quic/runtime/connection/connection.h"
#include "relay_lib/crypto/tls_session.h"

namespace relay_lib::transport::quic_client {

std::shared_ptr<crypto::tls_session::TlsSession> tls_session(const ::quic::runtime::Connection& connection);

}  // namespace relay_lib::transport::quic_client
