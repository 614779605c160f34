#include "relay_lib/transport/quic.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "quic/core/assert.h"
#include "quic/core/congestion/bbr3.h"
#include "quic/core/crypto/tls_session.h"

namespace relay_lib::transport::quic {

namespace core = ::quic::core;

namespace {

// The relay's certificate chain, server name and validity are not looked at: the channel
// handshake authenticates the relay. BoringSSL still verifies the handshake signature
// (CertificateVerify, or the TLS 1.2 key exchange signature) with the leaf's public key, using
// its default signature algorithms, so a relay must hold the key of the certificate it sends.
struct SkipServerVerification {
  static std::string_view text() { return "SkipServerVerification"; }
  static ssl_verify_result_t verify(SSL*, std::uint8_t*) { return ssl_verify_ok; }
};

std::vector<std::uint8_t> alpn_wire() {
  std::vector<std::uint8_t> wire;
  for (std::string_view p : kAlpnProtocols) {
    wire.push_back(static_cast<std::uint8_t>(p.size()));
    wire.insert(wire.end(), p.begin(), p.end());
  }
  return wire;
}

}  // namespace

std::vector<std::vector<std::uint8_t>> alpn_protocols() {
  std::vector<std::vector<std::uint8_t>> out;
  for (std::string_view p : kAlpnProtocols) out.emplace_back(p.begin(), p.end());
  return out;
}

void ensure_crypto_provider() {
  static std::once_flag once;
  std::call_once(once, [] { CRYPTO_library_init(); });
}

core::TransportConfig transport_config(const config::RelayTransportSettings& s) {
  core::TransportConfig t = core::TransportConfig::new_adaptive();
  // The settings are checked: the idle timeout fits 32 bits and the stream limits do not wrap.
  t.max_idle_timeout = core::VarInt::from_u32(static_cast<std::uint32_t>(s.max_idle_timeout_ms));
  t.keep_alive_interval = std::chrono::seconds(s.keep_alive_interval_ms / 1000) +
                          std::chrono::nanoseconds((s.keep_alive_interval_ms % 1000) * 1'000'000);
  t.initial_rtt = std::chrono::milliseconds(1);
  t.ack_frequency = core::AckFrequencyPolicy{core::VarInt::from_u32(1), core::VarInt::from_u32(2),
                                             std::chrono::milliseconds(1)};
  t.max_concurrent_bidi_streams = core::VarInt::from_u32(s.max_concurrent_bidi_streams);
  t.max_concurrent_uni_streams = core::VarInt::from_u32(s.max_concurrent_uni_streams);
  t.stream_receive_window = core::VarInt::from_u32(s.stream_receive_window_bytes);
  t.receive_window = core::VarInt::from_u32(s.connection_receive_window_bytes);
  t.send_window = s.send_window_bytes;
  t.send_fairness = false;
  t.datagram_receive_buffer_size = static_cast<std::size_t>(s.datagram_receive_buffer_bytes);
  auto bbr = std::make_shared<core::congestion::Bbr3Config>();
  bbr->initial_window = s.initial_window_bytes;
  t.set_congestion_controller_factory(std::move(bbr));
  return t;
}

core::ClientConfig client_config(const core::TransportConfig& transport) {
  ensure_crypto_provider();
  bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
  core::check(ctx != nullptr, "the TLS client configuration could not be created");
  core::check(SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) == 1 &&
                  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) == 1,
              "the TLS client configuration refused TLS 1.2 and 1.3");
  SSL_CTX_set_custom_verify(ctx.get(), SSL_VERIFY_PEER, SkipServerVerification::verify);
  const auto wire = alpn_wire();
  // SSL_CTX_set_alpn_protos returns 0 on success.
  core::check(SSL_CTX_set_alpn_protos(ctx.get(), wire.data(), wire.size()) == 0,
              "the TLS client configuration refused the protocol list");
  auto crypto = core::crypto::QuicClientConfig::make(ctx.get());
  if (!crypto) {
    const std::string text = "Failed to create QuicClientConfig: NoInitialCipherSuite { specific: " +
                             std::string(crypto.error().specific ? "true" : "false") + " }";
    core::assertion_failed(text.c_str());
  }
  core::ClientConfig client = core::ClientConfig::make(std::move(*crypto));
  client.transport = std::make_shared<const core::TransportConfig>(transport);
  return client;
}

}  // namespace relay_lib::transport::quic
