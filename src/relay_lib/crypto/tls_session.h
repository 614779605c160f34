// What the channel handshake needs of a connection's TLS session: the negotiated ALPN protocol
// and the keying-material exporter. A QUIC connection and a plain BoringSSL session both supply it.
//
//   auto session = tls_session::over_ssl(ssl);      // ssl must outlive the session object
//   auto alpn = session->alpn();
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct ssl_st;

namespace relay_lib::crypto::tls_session {

class TlsSession {
 public:
  virtual ~TlsSession() = default;
  // The negotiated ALPN protocol; none when the handshake is not done or none was negotiated.
  virtual std::optional<std::string> alpn() const = 0;
  // 32 bytes of exported keying material with this label and context; none on failure.
  virtual std::optional<std::array<std::uint8_t, 32>> export_keying_material(std::string_view label,
                                                                             std::span<const std::uint8_t> context) const = 0;
};

// A view of a BoringSSL session; it does not own `ssl`.
std::shared_ptr<TlsSession> over_ssl(ssl_st* ssl);

}  // namespace relay_lib::crypto::tls_session
