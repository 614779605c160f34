// The far end of TLS tests: a BoringSSL QUIC server session in the same process, driven through
// its own QUIC method, with a fresh self-signed P-256 certificate; and the client TLS contexts the
// tests start sessions from.
//
//   quic_test::TlsServerPeer server(encoded_params);
//   server.receive(client_hello);
//   auto flight = server.take(ssl_encryption_initial);
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quic/core/crypto/protection.h"

namespace quic_test {

using quic::core::crypto::Suite;

// Plays a TLS server without any network or QUIC packets. Bytes given to `receive` enter the
// BoringSSL session, which calls back through kMethod; the callbacks file handshake output and
// traffic secrets by encryption level, and tests collect them with `take` and the secret
// accessors. Levels thus have to be carried across by the caller in handshake order. Both context
// helpers use this protocol name by default, so a client that offers another one is refused by the
// server.
inline constexpr std::string_view kAlpn = "vl-test";

// A fresh P-256 key and a self-signed certificate for it, valid for an hour.
struct SelfSigned {
  bssl::UniquePtr<EVP_PKEY> key;
  bssl::UniquePtr<X509> cert;
};

inline SelfSigned make_self_signed(const char* common_name = "relay.test") {
  bssl::UniquePtr<EC_KEY> ec(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  EC_KEY_generate_key(ec.get());
  bssl::UniquePtr<EVP_PKEY> key(EVP_PKEY_new());
  // On success the EVP_PKEY owns the EC key, so the unique pointer has to let go of it or it would
  // be freed twice.
  EVP_PKEY_assign_EC_KEY(key.get(), ec.release());
  bssl::UniquePtr<X509> cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const std::uint8_t*>(common_name), -1, -1, 0);
  // Issuer and subject are the same name, which makes the certificate self-signed in form. The
  // signature comes last because it covers all the fields set before it.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  X509_sign(cert.get(), key.get(), EVP_sha256());
  return {std::move(key), std::move(cert)};
}

inline bssl::UniquePtr<X509> self_signed(SSL_CTX* ctx) {
  SelfSigned s = make_self_signed();
  SSL_CTX_use_certificate(ctx, s.cert.get());
  SSL_CTX_use_PrivateKey(ctx, s.key.get());
  // The context took its own references, so the caller may drop the result. The move is spelled
  // out because a member of a local is not moved implicitly on return.
  return std::move(s.cert);
}

inline int select_alpn(SSL*, const std::uint8_t** out, std::uint8_t* out_len, const std::uint8_t* in, unsigned in_len,
                       void*) {
  // The offer is a row of names, each after a length byte. For "vl-test" alone it is 8 bytes:
  // in[0] is 7, the name starts at 1, and the next step lands on 8 and ends the loop. The result
  // points into the client's list and is not a copy.
  for (unsigned i = 0; i < in_len; i += 1u + in[i]) {
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), in[i]) == kAlpn) {
      *out = in + i + 1;
      *out_len = in[i];
      return SSL_TLSEXT_ERR_OK;
    }
  }
  // Without a common protocol the handshake fails with an alert; QUIC does not allow going on
  // without one.
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// A server's TLS context: TLS 1.3 only, a fresh self-signed certificate, the test protocol chosen
// by ALPN.
inline bssl::UniquePtr<SSL_CTX> server_context() {
  bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  (void)self_signed(ctx.get());  // the context holds its own reference
  SSL_CTX_set_alpn_select_cb(ctx.get(), select_alpn, nullptr);
  return ctx;
}

// The far end: a BoringSSL server session driven through its own QUIC method.
class TlsServerPeer {
 public:
  // The session keeps `this` for its callbacks, so the object must stay at its address once
  // constructed. `legacy_codepoint` picks the draft versions' number for the transport parameters
  // extension and has to match the client's setting.
  explicit TlsServerPeer(std::vector<std::uint8_t> params, bool legacy_codepoint = false) {
    ctx_ = server_context();
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_accept_state(ssl_.get());
    SSL_set_app_data(ssl_.get(), this);
    SSL_set_quic_method(ssl_.get(), &kMethod);
    SSL_set_quic_use_legacy_codepoint(ssl_.get(), legacy_codepoint ? 1 : 0);
    SSL_set_quic_transport_params(ssl_.get(), params.data(), params.size());
  }

  // Takes client bytes of the server's current read level and drives the handshake.
  bool receive(std::span<const std::uint8_t> data) {
    // The level is read anew for each call and rises as the handshake advances, so one call must
    // not mix bytes of two levels.
    if (!SSL_provide_quic_data(ssl_.get(), SSL_quic_read_level(ssl_.get()), data.data(), data.size())) return false;
    if (SSL_in_init(ssl_.get())) {
      const int rc = SSL_do_handshake(ssl_.get());
      // Wanting more input is the normal result after a partial flight and counts as success; any
      // other error returns false.
      return rc == 1 || SSL_get_error(ssl_.get(), rc) == SSL_ERROR_WANT_READ;
    }
    return SSL_process_quic_post_handshake(ssl_.get()) == 1;
  }
  // Hands the bytes over and leaves the level empty, so a second call returns only what was
  // produced since.
  std::vector<std::uint8_t> take(ssl_encryption_level_t level) { return std::exchange(out_[level], {}); }
  const std::vector<std::uint8_t>& write_secret(ssl_encryption_level_t level) const { return write_[level]; }
  const std::vector<std::uint8_t>& read_secret(ssl_encryption_level_t level) const { return read_[level]; }
  // Valid only once a secret has been installed, since no suite is known before that.
  Suite suite() const { return *Suite::from_protocol_id(suite_); }
  SSL* ssl() const { return ssl_.get(); }
  std::vector<std::uint8_t> certificate_der() const {
    std::uint8_t* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself, and it must go back through
    // OPENSSL_free.
    const int len = i2d_X509(SSL_CTX_get0_certificate(ctx_.get()), &der);
    std::vector<std::uint8_t> out(der, der + len);
    OPENSSL_free(der);
    return out;
  }

 private:
  bssl::UniquePtr<SSL_CTX> ctx_;
  bssl::UniquePtr<SSL> ssl_;
  std::array<std::vector<std::uint8_t>, 4> out_, read_, write_;
  std::uint16_t suite_ = 0;

  static TlsServerPeer* of(SSL* ssl) { return static_cast<TlsServerPeer*>(SSL_get_app_data(ssl)); }
  // Directions are the server's: what lands in `read_` is the secret the client writes with. The
  // bytes are copied because the pointer is good only during the callback.
  static int set_secret(SSL* ssl, ssl_encryption_level_t level, const SSL_CIPHER* cipher, const std::uint8_t* secret,
                        std::size_t len, bool read) {
    auto* s = of(ssl);
    s->suite_ = SSL_CIPHER_get_protocol_id(cipher);
    (read ? s->read_ : s->write_)[level].assign(secret, secret + len);
    return 1;
  }
  // The entries are positional: read secret, write secret, handshake data, flush, alert. The
  // session keeps a pointer to this table, so it needs static storage.
  static constexpr SSL_QUIC_METHOD kMethod{
      [](SSL* ssl, ssl_encryption_level_t level, const SSL_CIPHER* cipher, const std::uint8_t* secret,
         std::size_t len) { return set_secret(ssl, level, cipher, secret, len, true); },
      [](SSL* ssl, ssl_encryption_level_t level, const SSL_CIPHER* cipher, const std::uint8_t* secret,
         std::size_t len) { return set_secret(ssl, level, cipher, secret, len, false); },
      [](SSL* ssl, ssl_encryption_level_t level, const std::uint8_t* data, std::size_t len) {
        auto& out = of(ssl)->out_[level];
        // One flight can arrive in several calls, so data is appended until `take` collects it.
        out.insert(out.end(), data, data + len);
        return 1;
      },
      [](SSL*) { return 1; },
      [](SSL*, ssl_encryption_level_t, std::uint8_t) { return 1; },
  };
};

// A TLS 1.3 client context with a custom verifier, offering `alpn`.
inline bssl::UniquePtr<SSL_CTX> client_context(enum ssl_verify_result_t (*verify)(SSL*, std::uint8_t*),
                                               std::string_view alpn = kAlpn) {
  bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
  SSL_CTX_set_custom_verify(ctx.get(), SSL_VERIFY_PEER, verify);
  // ALPN wants each name after a length byte, so "vl-test" becomes 0x07 and 7 characters. The name
  // must therefore have 1 to 255 bytes.
  const std::string protos = std::string(1, static_cast<char>(alpn.size())) + std::string(alpn);
  SSL_CTX_set_alpn_protos(ctx.get(), reinterpret_cast<const std::uint8_t*>(protos.data()), protos.size());
  return ctx;
}

// Needed for handshakes meant to succeed, as no authority vouches for the self-signed certificate.
inline enum ssl_verify_result_t accept_any(SSL*, std::uint8_t*) { return ssl_verify_ok; }
inline enum ssl_verify_result_t reject_bad_certificate(SSL*, std::uint8_t* alert) {
  *alert = SSL_AD_BAD_CERTIFICATE;
  return ssl_verify_invalid;
}

}  // namespace quic_test
