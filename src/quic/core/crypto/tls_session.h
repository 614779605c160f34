// The TLS 1.3 handshake of a QUIC connection over BoringSSL's QUIC method API. QuicClientConfig
// wraps a shared TLS client context and starts one TlsSession per connection; the connection
// feeds the session the CRYPTO bytes it receives, drains the bytes to send with the keys of each
// new encryption level, and takes the 1-RTT keys of every key phase from it.
//
//   auto config = crypto::QuicClientConfig::make(ctx);              // ctx allows TLS 1.3
//   auto session = (*config)->start_session(1, "relay.example", params);
//   std::vector<std::uint8_t> out;
//   while (auto keys = (*session)->write_handshake(out)) { /* install *keys, send out */ }
#pragma once

#include <openssl/base.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "quic/core/connect_error.h"
#include "quic/core/connection_id.h"
#include "quic/core/crypto/keys.h"
#include "quic/core/crypto/protection.h"
#include "quic/core/crypto/version.h"
#include "quic/core/stream_id.h"
#include "quic/core/transport_error.h"
#include "quic/core/transport_parameters.h"

namespace quic::core::crypto {

// The exporter is not available, or was asked for no bytes.
struct KeyingMaterialExportError {
  std::string_view text() const { return "keying material export failed"; }
  friend bool operator==(KeyingMaterialExportError, KeyingMaterialExportError) = default;
};

// The TLS configuration offers no suite for Initial packets (it does not allow TLS 1.3).
struct NoInitialCipherSuite {
  bool specific = false;
  std::string_view text() const { return "no initial cipher suite found"; }
  friend bool operator==(NoInitialCipherSuite, NoInitialCipherSuite) = default;
};

struct TlsHandshakeData {
  std::optional<std::vector<std::uint8_t>> protocol;  // the negotiated application protocol
  std::optional<std::string> server_name;             // sent by the client; server sessions only
};

class TlsSession {
 public:
  // Takes ownership of `ssl`, which the caller has configured for its role and version family.
  TlsSession(SSL* ssl, Side side, Family family, Suite initial_suite);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  Keys initial_keys(const ConnectionId& dst_cid, Side side) const;
  // Once read_handshake has reported it.
  std::optional<TlsHandshakeData> handshake_data() const;
  // The peer's chain as DER certificates, leaf first.
  std::optional<std::vector<std::vector<std::uint8_t>>> peer_certificates() const;
  std::optional<ZeroRttKeys> zero_rtt_keys() const;
  // Client: whether the server accepted early data. Server: none.
  std::optional<bool> zero_rtt_accepted() const;
  bool is_handshaking() const;
  // Gives the session CRYPTO bytes of its current read level. True once, when the handshake data
  // (application protocol, server name) has just become available.
  common::Result<bool, TransportError> read_handshake(std::span<const std::uint8_t> data);
  common::Result<std::optional<TransportParameters>, TransportError> peer_transport_parameters() const;
  // Appends the bytes to send at the current write level; returns the keys of the next level when
  // they are ready, after which the following call writes bytes of that level.
  std::optional<Keys> write_handshake(std::vector<std::uint8_t>& out);
  // The packet keys of the next 1-RTT key phase; none before 1-RTT.
  std::optional<KeyPair<PacketKey>> next_one_rtt_keys();
  bool is_valid_retry(const ConnectionId& original_dst_cid, std::span<const std::uint8_t> header,
                      std::span<const std::uint8_t> payload) const;
  common::Result<void, KeyingMaterialExportError> export_keying_material(
      std::span<std::uint8_t> out, std::span<const std::uint8_t> label, std::span<const std::uint8_t> context) const;

 private:
  friend class QuicClientConfig;
  struct Callbacks;
  enum Level : std::uint8_t { kInitial, kHandshake, kApplication, kLevels };
  struct Secret {
    Suite suite;
    std::vector<std::uint8_t> bytes;
  };
  struct LevelSecrets {
    std::optional<Secret> read, write;
  };

  // Drives the handshake (or takes post-handshake messages) after new bytes.
  [[nodiscard]] bool advance();
  TransportError failure();
  void wipe_secrets(LevelSecrets& level);
  static TlsSession* of(SSL* ssl);

  SSL* ssl_;
  Side side_;
  Family family_;
  Suite initial_suite_;
  bool handshake_data_reported_ = false;
  std::optional<std::uint8_t> alert_;
  std::vector<std::uint8_t> outgoing_[kLevels];  // handshake bytes to send, by level
  LevelSecrets secrets_[kLevels];                // secrets not yet handed out as keys
  Level write_level_ = kInitial;                 // the level write_handshake fills
  std::optional<Secret> early_secret_;           // 0-RTT: client write, server read
  std::optional<Secrets> next_secrets_;
};

// Starts the TLS sessions of outgoing connections; the endpoint calls it through this interface.
class CryptoClientConfig {
 public:
  virtual ~CryptoClientConfig() = default;
  virtual common::Result<std::unique_ptr<TlsSession>, ConnectError> start_session(
      std::uint32_t version, std::string_view server_name, const TransportParameters& params) const = 0;
};

// The server side's crypto configuration, as far as the endpoint uses it: the Initial keys for a
// client's first destination connection ID, none for a version it does not support.
class CryptoServerConfig {
 public:
  virtual ~CryptoServerConfig() = default;
  virtual std::optional<Keys> initial_keys(std::uint32_t version, const ConnectionId& dst_cid) const = 0;
  // The TLS session of an accepted connection that announces `params`; none when this
  // configuration cannot serve (the default: a configuration that only checks attempts).
  virtual std::unique_ptr<TlsSession> start_session(std::uint32_t version, const TransportParameters& params) const {
    (void)version;
    (void)params;
    return nullptr;
  }
};

// The server crypto configuration over a BoringSSL context (its certificate, key and protocol
// selection), for the test servers of the runtime layer: the host never accepts connections.
class QuicServerConfig final : public CryptoServerConfig {
 public:
  // Shares `ctx` (its reference count grows); the context must allow TLS 1.3.
  static std::shared_ptr<const QuicServerConfig> make(SSL_CTX* ctx);
  ~QuicServerConfig() override;
  QuicServerConfig(const QuicServerConfig&) = delete;
  QuicServerConfig& operator=(const QuicServerConfig&) = delete;

  std::optional<Keys> initial_keys(std::uint32_t version, const ConnectionId& dst_cid) const override;
  std::unique_ptr<TlsSession> start_session(std::uint32_t version, const TransportParameters& params) const override;

 private:
  explicit QuicServerConfig(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

class QuicClientConfig final : public CryptoClientConfig {
 public:
  // Shares `ctx` (its reference count grows). The context must allow TLS 1.3 and offer an
  // application protocol (QUIC requires one); it keeps its certificate verification and session
  // cache.
  static common::Result<std::shared_ptr<const QuicClientConfig>, NoInitialCipherSuite> make(SSL_CTX* ctx);
  ~QuicClientConfig() override;
  QuicClientConfig(const QuicClientConfig&) = delete;
  QuicClientConfig& operator=(const QuicClientConfig&) = delete;

  common::Result<std::unique_ptr<TlsSession>, ConnectError> start_session(
      std::uint32_t version, std::string_view server_name, const TransportParameters& params) const override;
  Suite initial_suite() const { return initial_suite_; }

 private:
  QuicClientConfig(SSL_CTX* ctx, Suite initial_suite) : ctx_(ctx), initial_suite_(initial_suite) {}
  SSL_CTX* ctx_;
  Suite initial_suite_;
};

// A server name a client may connect to: an IP address, or a DNS name of letters, digits,
// hyphens and underscores in labels of 1 to 63 characters (at most 253 in all, no empty label,
// no hyphen at either end of a label, a last label not all digits).
bool is_valid_server_name(std::string_view name);

}  // namespace quic::core::crypto

template <>
inline constexpr bool common::kFormatsAsText<quic::core::crypto::KeyingMaterialExportError> = true;
template <>
inline constexpr bool common::kFormatsAsText<quic::core::crypto::NoInitialCipherSuite> = true;
