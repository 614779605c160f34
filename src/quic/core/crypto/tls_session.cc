/*
 * Connects BoringSSL's QUIC callbacks to per-level buffers that the connection polls. While
 * advance() runs the handshake, the callbacks store traffic secrets in secrets_, handshake bytes
 * in outgoing_ and an alert in alert_. write_handshake later drains the bytes and turns the
 * secrets into keys, one level at a time, while read_handshake feeds received bytes in and drives
 * advance() again. The two config classes hold a counted SSL_CTX reference and set up each SSL in
 * order: role, TLS 1.3 only, QUIC method, codepoint, transport parameters; the client then adds
 * the peer name and takes the first handshake step.
 */
#include "quic/core/crypto/tls_session.h"

#include <openssl/err.h>
#include <openssl/pool.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>

#include "common/random.h"
#include "common/result.h"
#include "quic/core/assert.h"

namespace quic::core::crypto {
namespace {

// The slot is reserved once per process, on first use, and shared by all sessions. The constructor
// stores the session pointer under it and TlsSession::of reads it back, so both must go through
// this function.
int ex_data_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// DTLS versions count down from 0xfeff; they have no TLS 1.3.
bool allows_tls13(const SSL_CTX* ctx) {
  // A maximum of TLS 1.2 fails the first test. DTLS numbers lie above TLS1_3_VERSION and would
  // pass it, so the 0xfe00 bound excludes them: 0xfefd (DTLS 1.2) is rejected although it is
  // numerically larger.
  const std::uint16_t min = SSL_CTX_get_min_proto_version(ctx);
  const std::uint16_t max = SSL_CTX_get_max_proto_version(ctx);
  return max >= TLS1_3_VERSION && max < 0xfe00 && min <= TLS1_3_VERSION;
}

bool is_dns_label_char(char c) {
  // The cast keeps bytes above 0x7f from reaching isalnum as negative values, which would be
  // undefined behaviour.
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
}

}  // namespace

// Static functions with the signatures BoringSSL expects. Each one that needs the session finds it
// through TlsSession::of, and a return value of 0 makes the running handshake step fail.
struct TlsSession::Callbacks {
  // The result indexes outgoing_ and secrets_. Early data has no slot there: it carries no
  // handshake bytes and has a secret in one direction only, so it maps to none and its callers
  // treat none as early data.
  static std::optional<Level> level_of(ssl_encryption_level_t level) {
    switch (level) {
      case ssl_encryption_initial:
        return kInitial;
      case ssl_encryption_handshake:
        return kHandshake;
      case ssl_encryption_application:
        return kApplication;
      case ssl_encryption_early_data:
        return std::nullopt;
    }
    return std::nullopt;
  }

  static int set_secret(SSL* ssl, ssl_encryption_level_t level, const SSL_CIPHER* cipher, const std::uint8_t* secret,
                        std::size_t len, bool read) {
    auto* session = TlsSession::of(ssl);
    auto suite = Suite::from_protocol_id(SSL_CIPHER_get_protocol_id(cipher));
    // The length must match the suite's hash, 32 bytes for SHA-256 and 48 for SHA-384. An unknown
    // suite or a wrong length aborts the handshake before anything is stored.
    if (!suite || len != suite->secret_len()) return 0;
    Secret value{*suite, {secret, secret + len}};
    auto lvl = level_of(level);
    // The read flag is ignored here because a session sees just one early secret: a client writes
    // 0-RTT and a server reads it.
    if (!lvl) {
      session->early_secret_ = std::move(value);
      return 1;
    }
    auto& slot = read ? session->secrets_[*lvl].read : session->secrets_[*lvl].write;
    // Assigning over the old vector would release or overwrite its memory without a guaranteed
    // wipe, so the replaced secret is cleared first.
    if (slot) common::random::wipe(slot->bytes);
    slot = std::move(value);
    return 1;
  }

  static int set_read_secret(SSL* ssl, ssl_encryption_level_t level, const SSL_CIPHER* cipher,
                             const std::uint8_t* secret, std::size_t len) {
    return set_secret(ssl, level, cipher, secret, len, true);
  }
  static int set_write_secret(SSL* ssl, ssl_encryption_level_t level, const SSL_CIPHER* cipher,
                              const std::uint8_t* secret, std::size_t len) {
    return set_secret(ssl, level, cipher, secret, len, false);
  }

  // Handshake bytes wait in their level's queue until write_handshake reaches that level, so
  // that they leave before the keys of the following level are handed out.
  static int add_handshake_data(SSL* ssl, ssl_encryption_level_t level, const std::uint8_t* data, std::size_t len) {
    auto* session = TlsSession::of(ssl);
    auto lvl = level_of(level);
    // Levels below write_level_ are refused because write_handshake never returns to them; bytes
    // queued there would stay unsent. Bytes for the current level or a later one are accepted.
    if (!lvl || *lvl < session->write_level_) return 0;
    session->outgoing_[*lvl].insert(session->outgoing_[*lvl].end(), data, data + len);
    return 1;
  }

  // Nothing to do: the bytes are already in outgoing_, and the connection fetches them when it
  // calls write_handshake.
  static int flush_flight(SSL*) { return 1; }

  static int send_alert(SSL* ssl, ssl_encryption_level_t, std::uint8_t alert) {
    // Only recorded. failure() turns it into the transport error that the connection reports to
    // the peer.
    TlsSession::of(ssl)->alert_ = alert;
    return 1;
  }

  // The initializers are positional and must keep the field order of SSL_QUIC_METHOD. BoringSSL
  // keeps the pointer, so the table needs static storage.
  static constexpr SSL_QUIC_METHOD kMethod{set_read_secret, set_write_secret, add_handshake_data, flush_flight,
                                           send_alert};
};

TlsSession* TlsSession::of(SSL* ssl) { return static_cast<TlsSession*>(SSL_get_ex_data(ssl, ex_data_index())); }

// The SSL object stores this session's address, so a session must stay where it was built;
// sessions are therefore created on the heap and copying is deleted. The method must be installed
// before the first handshake step.
TlsSession::TlsSession(SSL* ssl, Side side, Family family, Suite initial_suite)
    : ssl_(ssl), side_(side), family_(family), initial_suite_(initial_suite) {
  check(ssl_ != nullptr, "TLS session without a TLS connection");
  check(SSL_set_ex_data(ssl_, ex_data_index(), this) == 1 && SSL_set_quic_method(ssl_, &Callbacks::kMethod) == 1,
        "TLS connection refused the QUIC method");
}

// next_secrets_ needs no line here, since Secrets wipes its own contents when destroyed.
TlsSession::~TlsSession() {
  SSL_free(ssl_);
  for (auto& level : secrets_) wipe_secrets(level);
  if (early_secret_) common::random::wipe(early_secret_->bytes);
}

// Wiping comes before reset(), which frees the vectors without clearing them. Empty slots are
// skipped, so repeated calls are harmless.
void TlsSession::wipe_secrets(LevelSecrets& level) {
  if (level.read) common::random::wipe(level.read->bytes);
  if (level.write) common::random::wipe(level.write->bytes);
  level.read.reset();
  level.write.reset();
}

Keys TlsSession::initial_keys(const ConnectionId& dst_cid, Side side) const {
  // Initial packets are always protected with the initial suite (TLS_AES_128_GCM_SHA256).
  check(initial_suite_ == Suite::initial(), "Initial packets need TLS_AES_128_GCM_SHA256");
  // `side` is the caller's choice and is independent of side_; it decides which of the two derived
  // secrets becomes the local one.
  return crypto::initial_keys(family_, dst_cid, side);
}

std::optional<TlsHandshakeData> TlsSession::handshake_data() const {
  if (!handshake_data_reported_) return std::nullopt;
  TlsHandshakeData data;
  const std::uint8_t* protocol = nullptr;
  unsigned protocol_len = 0;
  SSL_get0_alpn_selected(ssl_, &protocol, &protocol_len);
  // The protocol bytes belong to the SSL object and are copied. A zero length means that no
  // protocol was negotiated and leaves the field unset.
  if (protocol_len > 0) data.protocol = std::vector<std::uint8_t>(protocol, protocol + protocol_len);
  if (side_ == Side::Server) {
    if (const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name)) data.server_name = name;
  }
  return data;
}

std::optional<std::vector<std::vector<std::uint8_t>>> TlsSession::peer_certificates() const {
  const STACK_OF(CRYPTO_BUFFER)* chain = SSL_get0_peer_certificates(ssl_);
  if (chain == nullptr) return std::nullopt;
  std::vector<std::vector<std::uint8_t>> certificates;
  for (std::size_t i = 0; i < sk_CRYPTO_BUFFER_num(chain); ++i) {
    const CRYPTO_BUFFER* cert = sk_CRYPTO_BUFFER_value(chain, i);
    const std::uint8_t* der = CRYPTO_BUFFER_data(cert);
    // Copies the DER bytes, since the chain is borrowed from the SSL object and must not be freed
    // here.
    certificates.emplace_back(der, der + CRYPTO_BUFFER_len(cert));
  }
  return certificates;
}

std::optional<ZeroRttKeys> TlsSession::zero_rtt_keys() const {
  if (!early_secret_) return std::nullopt;
  // Keys are built anew on each call; the secret stays until the session ends or the server
  // rejects early data, after which the result is none.
  return ZeroRttKeys{make_header_key(early_secret_->suite, early_secret_->bytes),
                     make_packet_key(early_secret_->suite, early_secret_->bytes)};
}

std::optional<bool> TlsSession::zero_rtt_accepted() const {
  if (side_ != Side::Client) return std::nullopt;
  return SSL_early_data_accepted(ssl_) == 1;
}

bool TlsSession::is_handshaking() const { return SSL_in_init(ssl_) == 1; }

// Returns false only on a fatal error. Needing more input counts as success, because the next
// read_handshake call resumes from there. Once the handshake is over, the same call processes
// later messages such as session tickets.
bool TlsSession::advance() {
  if (SSL_in_init(ssl_) != 1) return SSL_process_quic_post_handshake(ssl_) == 1;
  for (;;) {
    const int rc = SSL_do_handshake(ssl_);
    if (rc == 1) return true;
    switch (SSL_get_error(ssl_, rc)) {
      case SSL_ERROR_WANT_READ:
        return true;
      case SSL_ERROR_EARLY_DATA_REJECTED:
        // The server refused 0-RTT: its keys are void and the handshake goes on without them.
        SSL_reset_early_data_reject(ssl_);
        // Clearing the secret makes zero_rtt_keys return none from here on. The loop then calls
        // SSL_do_handshake again to continue as a full 1-RTT handshake.
        if (early_secret_) common::random::wipe(early_secret_->bytes);
        early_secret_.reset();
        continue;
      default:
        return false;
    }
  }
}

// Takes the oldest queued error as the text and drops the rest, so that a later failure on this
// thread doesn't report stale entries. A recorded alert selects a crypto error carrying its code;
// without one the result is PROTOCOL_VIOLATION.
TransportError TlsSession::failure() {
  const std::uint32_t code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  std::string text = reason != nullptr ? reason : "unknown error";
  if (alert_) return TransportError::crypto(*alert_, std::move(text));
  return TransportError::PROTOCOL_VIOLATION("TLS error: " + text);
}

common::Result<bool, TransportError> TlsSession::read_handshake(std::span<const std::uint8_t> data) {
  // The bytes are labelled with the current read level, so the caller must deliver CRYPTO data in
  // order and level by level. If BoringSSL refuses them, advance() is not run.
  if (SSL_provide_quic_data(ssl_, SSL_quic_read_level(ssl_), data.data(), data.size()) != 1 || !advance()) {
    return std::unexpected(failure());
  }
  if (handshake_data_reported_) return false;
  const std::uint8_t* protocol = nullptr;
  unsigned protocol_len = 0;
  SSL_get0_alpn_selected(ssl_, &protocol, &protocol_len);
  const bool server_name =
      side_ == Side::Server && SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name) != nullptr;
  // The end of the handshake also counts, so a session with neither a protocol nor a server name
  // still reports true once. The flag set here is what opens handshake_data().
  if (protocol_len > 0 || server_name || SSL_in_init(ssl_) != 1) {
    handshake_data_reported_ = true;
    return true;
  }
  return false;
}

common::Result<std::optional<TransportParameters>, TransportError> TlsSession::peer_transport_parameters() const {
  const std::uint8_t* data = nullptr;
  std::size_t len = 0;
  SSL_get_peer_quic_transport_params(ssl_, &data, &len);
  // No parameters received yet is a normal result, not an error. Parsing is done for the peer's
  // role, since the two roles may send different parameters.
  if (len == 0) return std::nullopt;
  const Side peer = side_ == Side::Client ? Side::Server : Side::Client;
  auto params = transport_parameters::read(peer, {data, len});
  if (!params) return std::unexpected(to_transport_error(params.error()));
  return std::move(*params);
}

// A call drains the current level first and moves up at most one level. On a server, for instance,
// the first call may yield the ServerHello bytes with the Handshake keys, and the second the
// remaining flight with the 1-RTT keys. At kApplication it still drains bytes but returns no keys.
std::optional<Keys> TlsSession::write_handshake(std::vector<std::uint8_t>& out) {
  auto& pending = outgoing_[write_level_];
  out.insert(out.end(), pending.begin(), pending.end());
  pending.clear();
  if (write_level_ == kApplication) return std::nullopt;
  const auto next = static_cast<Level>(write_level_ + 1);
  auto& level = secrets_[next];
  // BoringSSL may install the two directions at different times. The level changes only when both
  // are present, because Keys holds a local and a remote half.
  if (!level.read || !level.write) return std::nullopt;
  const Secret& local = *level.write;
  const Secret& remote = *level.read;
  Keys keys{{make_header_key(local.suite, local.bytes), make_header_key(remote.suite, remote.bytes)},
            {make_packet_key(local.suite, local.bytes), make_packet_key(remote.suite, remote.bytes)}};
  if (next == kApplication) {
    const Secret& client = side_ == Side::Client ? local : remote;
    const Secret& server = side_ == Side::Client ? remote : local;
    // Copies the phase 0 secrets, ordered by role instead of by direction, before they are wiped
    // below. next_packet_keys advances before deriving, so its first result belongs to phase 1.
    next_secrets_.emplace(local.suite, side_, client.bytes, server.bytes);
  }
  // `local` and `remote` refer into this level, so this must follow their last use.
  wipe_secrets(level);
  write_level_ = next;
  return keys;
}

std::optional<KeyPair<PacketKey>> TlsSession::next_one_rtt_keys() {
  if (!next_secrets_) return std::nullopt;
  return next_secrets_->next_packet_keys();
}

bool TlsSession::is_valid_retry(const ConnectionId& original_dst_cid, std::span<const std::uint8_t> header,
                                std::span<const std::uint8_t> payload) const {
  return crypto::is_valid_retry(family_, original_dst_cid, header, payload);
}

common::Result<void, KeyingMaterialExportError> TlsSession::export_keying_material(
    std::span<std::uint8_t> out, std::span<const std::uint8_t> label, std::span<const std::uint8_t> context) const {
  // The exporter secret exists only once the handshake is complete, so earlier calls fail.
  if (out.empty() || SSL_in_init(ssl_) == 1) return std::unexpected(KeyingMaterialExportError{});
  if (SSL_export_keying_material(ssl_, out.data(), out.size(), reinterpret_cast<const char*>(label.data()),
                                 label.size(), context.data(), context.size(), 1) != 1) {
    // Leaves no entry behind that failure() could later take for a handshake error.
    ERR_clear_error();
    return std::unexpected(KeyingMaterialExportError{});
  }
  return {};
}

common::Result<std::shared_ptr<const QuicClientConfig>, NoInitialCipherSuite> QuicClientConfig::make(SSL_CTX* ctx) {
  // The first TLS 1.3 suite TLS_AES_128_GCM_SHA256 of the configuration protects Initial packets;
  // BoringSSL always offers it when the configuration allows TLS 1.3.
  if (ctx == nullptr || !allows_tls13(ctx)) return std::unexpected(NoInitialCipherSuite{false});
  const SSL_CIPHER* cipher = SSL_get_cipher_by_value(0x1301);
  if (cipher == nullptr || SSL_CIPHER_get_min_version(cipher) != TLS1_3_VERSION) {
    return std::unexpected(NoInitialCipherSuite{false});
  }
  auto suite = Suite::from_protocol_id(SSL_CIPHER_get_protocol_id(cipher));
  if (!suite) return std::unexpected(NoInitialCipherSuite{false});
  // The reference is taken after the last failing return, so a rejected context keeps its count.
  // The destructor gives it back.
  SSL_CTX_up_ref(ctx);
  return std::shared_ptr<const QuicClientConfig>(new QuicClientConfig(ctx, *suite));
}

QuicClientConfig::~QuicClientConfig() { SSL_CTX_free(ctx_); }

common::Result<std::unique_ptr<TlsSession>, ConnectError> QuicClientConfig::start_session(
    std::uint32_t version, std::string_view server_name, const TransportParameters& params) const {
  // Version and name are checked before SSL_new, so these errors leave no connection object to
  // release.
  const auto family = family_of(version);
  if (!family) return std::unexpected(ConnectError::of(ConnectError::Kind::UnsupportedVersion));
  if (!is_valid_server_name(server_name)) {
    return std::unexpected(ConnectError::invalid_server_name(std::string(server_name)));
  }
  std::vector<std::uint8_t> encoded;
  transport_parameters::write(params, encoded);

  SSL* ssl = SSL_new(ctx_);
  check(ssl != nullptr, "TLS client connection could not be created");
  SSL_set_connect_state(ssl);
  check(SSL_set_min_proto_version(ssl, TLS1_3_VERSION) == 1 && SSL_set_max_proto_version(ssl, TLS1_3_VERSION) == 1,
        "TLS client connection refused TLS 1.3");
  auto session = std::make_unique<TlsSession>(ssl, Side::Client, *family, initial_suite_);
  // Draft versions carry the transport parameters under the older extension codepoint. Version
  // 0xff00001d therefore sets 1 and version 1 sets 0; it must be set before the ClientHello is
  // written.
  SSL_set_quic_use_legacy_codepoint(ssl, *family == Family::Draft ? 1 : 0);
  check(SSL_set_quic_transport_params(ssl, encoded.data(), encoded.size()) == 1,
        "TLS client connection refused the transport parameters");

  // The name is sent as SNI and checked against the certificate by the built-in verifier; a
  // configuration with its own verifier reads it from the connection.
  const std::string name(server_name);
  X509_VERIFY_PARAM* verify = SSL_get0_param(ssl);
  // SNI carries DNS names only, so an address is just matched against the certificate's IP
  // entries.
  if (IpAddress::parse(name)) {
    check(X509_VERIFY_PARAM_set1_ip_asc(verify, name.c_str()) == 1, "TLS client connection refused the address");
  } else {
    check(SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 &&
              X509_VERIFY_PARAM_set1_host(verify, name.data(), name.size()) == 1,
          "TLS client connection refused the server name");
  }
  // Writes the ClientHello (and installs 0-RTT keys when the context resumes with early data).
  check(session->advance(), "TLS client connection could not start its handshake");
  return session;
}

bool is_valid_server_name(std::string_view name) {
  if (IpAddress::parse(name)) return true;
  if (name.empty() || name.size() > 253) return false;
  std::string_view last;
  // The bound is <= so that a trailing dot gives one more, empty label, which is rejected. For
  // "a.bc" the labels start at 0 and 2, then start becomes 5 and the loop ends.
  for (std::size_t start = 0; start <= name.size();) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    const std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
        !std::ranges::all_of(label, is_dns_label_char)) {
      return false;
    }
    last = label;
    start = dot + 1;
  }
  // Keeps malformed addresses from passing as DNS names: "host.123" has valid labels but fails
  // here.
  return !std::ranges::all_of(last, [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

std::shared_ptr<const QuicServerConfig> QuicServerConfig::make(SSL_CTX* ctx) {
  SSL_CTX_up_ref(ctx);
  return std::shared_ptr<const QuicServerConfig>(new QuicServerConfig(ctx));
}

QuicServerConfig::~QuicServerConfig() { SSL_CTX_free(ctx_); }

std::optional<Keys> QuicServerConfig::initial_keys(std::uint32_t version, const ConnectionId& dst_cid) const {
  const auto family = family_of(version);
  if (!family) return std::nullopt;
  return crypto::initial_keys(*family, dst_cid, Side::Server);
}

std::unique_ptr<TlsSession> QuicServerConfig::start_session(std::uint32_t version,
                                                            const TransportParameters& params) const {
  const auto family = family_of(version);
  // An unsupported version gives a null session, which the caller must test for.
  if (!family) return nullptr;
  std::vector<std::uint8_t> encoded;
  transport_parameters::write(params, encoded);
  SSL* ssl = SSL_new(ctx_);
  check(ssl != nullptr, "TLS server connection could not be created");
  SSL_set_accept_state(ssl);
  check(SSL_set_min_proto_version(ssl, TLS1_3_VERSION) == 1 && SSL_set_max_proto_version(ssl, TLS1_3_VERSION) == 1,
        "TLS server connection refused TLS 1.3");
  auto session = std::make_unique<TlsSession>(ssl, Side::Server, *family, Suite::initial());
  SSL_set_quic_use_legacy_codepoint(ssl, *family == Family::Draft ? 1 : 0);
  check(SSL_set_quic_transport_params(ssl, encoded.data(), encoded.size()) == 1,
        "TLS server connection refused the transport parameters");
  // No handshake step is taken here: the server has nothing to send until read_handshake delivers
  // the ClientHello.
  return session;
}

}  // namespace quic::core::crypto
