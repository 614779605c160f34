/*
 * Answers the ALPN and keying-material queries from a borrowed SSL pointer, read afresh on each
 * call, with nothing cached or freed here.
 */
#include "relay_lib/crypto/tls_session.h"

#include <openssl/ssl.h>

namespace relay_lib::crypto::tls_session {
namespace {

class SslSession final : public TlsSession {
 public:
  explicit SslSession(SSL* ssl) : ssl_(ssl) {}

  std::optional<std::string> alpn() const override {
    if (!SSL_is_init_finished(ssl_)) return std::nullopt;
    const std::uint8_t* data = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_, &data, &len);
    if (len == 0) return std::nullopt;
    // The ALPN bytes belong to ssl_ and carry no terminator, so they are copied by length.
    return std::string(reinterpret_cast<const char*>(data), len);
  }

  std::optional<std::array<std::uint8_t, 32>> export_keying_material(std::string_view label,
                                                                     std::span<const std::uint8_t> context) const override {
    std::array<std::uint8_t, 32> out;
    // The final 1 marks the context as present even when it is empty, which TLS 1.2 distinguishes
    // from no context.
    if (SSL_export_keying_material(ssl_, out.data(), out.size(), label.data(), label.size(), context.data(), context.size(),
                                   1) != 1)
      return std::nullopt;
    return out;
  }

 private:
  SSL* ssl_;
};

}  // namespace

std::shared_ptr<TlsSession> over_ssl(ssl_st* ssl) { return std::make_shared<SslSession>(ssl); }

}  // namespace relay_lib::crypto::tls_session
