// The client TLS session against a BoringSSL QUIC server session in the same process: handshake
// bytes and keys level by level, the exporter, the peer's transport parameters, alerts and the
// version families' transport-parameter code points.
#include "quic/core/crypto/tls_session.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>

#include "common/result.h"
#include "quic/core/crypto/tls_peer.h"
#include "quic/core/test_util.h"

namespace crypto_tls_session_test {

using namespace quic::core;
using namespace quic::core::crypto;
using quic_test::hex;

using quic_test::accept_any;
using quic_test::client_context;
using quic_test::kAlpn;
using quic_test::reject_bad_certificate;
using Server = quic_test::TlsServerPeer;

// These are the parameters the client sessions in these tests are started with. The assertions on
// decoded parameters concern server_params(), so the values here just have to form an acceptable
// set.
TransportParameters client_params() {
  TransportParameters p;
  p.initial_max_data = VarInt::from_u32(100000);
  p.initial_source_connection_id = ConnectionId(std::array<std::uint8_t, 4>{1, 2, 3, 4});
  return p;
}

// Tests encode this set for the server and compare what the client decodes with a second call, so
// a field set here has to survive the round trip. The function returns a fresh object, which lets
// a test spoil one field without touching the others.
TransportParameters server_params() {
  TransportParameters p;
  p.initial_max_data = VarInt::from_u32(65536);
  p.initial_max_streams_uni = VarInt::from_u32(12);
  p.max_idle_timeout = VarInt::from_u32(30000);
  p.original_destination_connection_id = ConnectionId(std::array<std::uint8_t, 8>{8, 7, 6, 5, 4, 3, 2, 1});
  p.initial_source_connection_id = ConnectionId(std::array<std::uint8_t, 8>{9, 9, 9, 9, 9, 9, 9, 9});
  p.stateless_reset_token = ResetToken{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
  return p;
}

std::vector<std::uint8_t> encoded(const TransportParameters& p) {
  std::vector<std::uint8_t> out;
  transport_parameters::write(p, out);
  return out;
}

// Builds a configuration from `ctx` and starts one session for the fixed name "relay.test". The
// local handle to the configuration goes away on return, while the session is used long after. The
// checks are EXPECT because an ASSERT cannot return from a function that yields a value.
std::unique_ptr<TlsSession> start(SSL_CTX* ctx, std::uint32_t version = 1) {
  auto config = QuicClientConfig::make(ctx);
  EXPECT_TRUE(config.has_value());
  auto session = (*config)->start_session(version, "relay.test", client_params());
  // The streamed text is evaluated only if the check fails, so error() is not called on a session
  // that started.
  EXPECT_TRUE(session.has_value()) << session.error().text();
  return std::move(*session);
}

// This is a view without a copy, so `text` must outlive the span. The callers pass a label held in
// a local string for that reason.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Seals with one key and opens with the other: the two sides derived the same key.
bool same_key(const PacketKey& seal, const PacketKey& open) {
  // One header byte, 0x40, and seven payload bytes, then room for the tag: with a 16-byte tag the
  // packet is 24 bytes long. Both calls must use packet number 5 and the same one-byte header,
  // because the number enters the nonce and the header is authenticated. A tag that verifies is
  // enough proof that the keys match, so the plaintext is not compared.
  std::vector<std::uint8_t> packet = {0x40, 1, 2, 3, 4, 5, 6, 7};
  packet.resize(packet.size() + seal.tag_len());
  seal.encrypt(5, packet, 1);
  Bytes payload = Bytes::adopt(packet).slice(1, packet.size());
  return open.decrypt(5, std::span(packet).first(1), payload).has_value();
}

TEST(TlsSession, HandshakeAgainstABoringSslServer) {
  auto ctx = client_context(accept_any);
  auto client = start(ctx.get());
  Server server(encoded(server_params()));
  EXPECT_TRUE(client->is_handshaking());
  EXPECT_FALSE(client->handshake_data().has_value());
  std::array<std::uint8_t, 32> early_export{};
  // The exporter secret comes out of the finished key schedule, so an export this early has to
  // fail instead of filling the buffer with something unusable.
  EXPECT_FALSE(client->export_keying_material(early_export, {}, {}).has_value());

  // ClientHello at the Initial level; no keys yet.
  std::vector<std::uint8_t> hello;
  EXPECT_FALSE(client->write_handshake(hello).has_value());
  ASSERT_FALSE(hello.empty());
  ASSERT_TRUE(server.receive(hello));

  // ServerHello: the Handshake keys come out, with no bytes of their own yet.
  auto ready = client->read_handshake(server.take(ssl_encryption_initial));
  ASSERT_TRUE(ready.has_value()) << ready.error().text();
  // The flag says whether handshake data has just become available. It is false after ServerHello
  // because the chosen protocol and the certificate travel in the encrypted Handshake flight.
  EXPECT_FALSE(*ready);
  std::vector<std::uint8_t> out;
  auto handshake = client->write_handshake(out);
  ASSERT_TRUE(handshake.has_value());
  EXPECT_TRUE(out.empty());
  // The suite is known once the server has processed the ClientHello, so this must come after
  // receive(). The expected keys below are all derived with it.
  const Suite suite = server.suite();
  // Directions are crossed: what the client seals with its local key the server opens with its
  // read secret, and the server's write secret pairs with the client's remote key. A session that
  // swapped local and remote would fail both checks.
  EXPECT_TRUE(same_key(*handshake->packet.local, *make_packet_key(suite, server.read_secret(ssl_encryption_handshake))));
  EXPECT_TRUE(same_key(*make_packet_key(suite, server.write_secret(ssl_encryption_handshake)), *handshake->packet.remote));
  // Key updates start from the application secrets, and those have not been handed out at this
  // point.
  EXPECT_FALSE(client->next_one_rtt_keys().has_value());

  // The server's Handshake flight: handshake data is reported once, the client Finished leaves at
  // the Handshake level, then the 1-RTT keys.
  ready = client->read_handshake(server.take(ssl_encryption_handshake));
  ASSERT_TRUE(ready.has_value()) << ready.error().text();
  EXPECT_TRUE(*ready);
  // The client stops counting as handshaking once it has read the server's flight, before its own
  // Finished has been collected by write_handshake().
  EXPECT_FALSE(client->is_handshaking());
  std::vector<std::uint8_t> finished;
  auto one_rtt = client->write_handshake(finished);
  ASSERT_TRUE(one_rtt.has_value());
  EXPECT_FALSE(finished.empty());
  std::vector<std::uint8_t> nothing;
  // The 1-RTT keys are handed out a single time. A further call gives neither keys nor bytes, so a
  // caller can loop on write_handshake() until it returns nothing.
  EXPECT_FALSE(client->write_handshake(nothing).has_value());
  EXPECT_TRUE(nothing.empty());
  ASSERT_TRUE(server.receive(finished));
  // The server leaves its handshake state on receiving the client's Finished, so this check
  // depends on the receive() above it.
  EXPECT_FALSE(SSL_in_init(server.ssl()));
  EXPECT_TRUE(same_key(*one_rtt->packet.local, *make_packet_key(suite, server.read_secret(ssl_encryption_application))));
  EXPECT_TRUE(same_key(*make_packet_key(suite, server.write_secret(ssl_encryption_application)), *one_rtt->packet.remote));

  // Post-handshake messages (session tickets) are taken without reporting handshake data again.
  auto tickets = server.take(ssl_encryption_application);
  ready = client->read_handshake(tickets);
  ASSERT_TRUE(ready.has_value()) << ready.error().text();
  EXPECT_FALSE(*ready);

  const auto data = client->handshake_data();
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(std::string(data->protocol->begin(), data->protocol->end()), kAlpn);
  // The client session leaves the name empty here although it was started with "relay.test".
  EXPECT_FALSE(data->server_name.has_value());
  EXPECT_EQ(client->zero_rtt_accepted(), false);
  EXPECT_FALSE(client->zero_rtt_keys().has_value());
  const auto chain = client->peer_certificates();
  ASSERT_TRUE(chain.has_value());
  ASSERT_EQ(chain->size(), 1u);
  EXPECT_EQ(hex((*chain)[0]), hex(server.certificate_der()));

  auto peer = client->peer_transport_parameters();
  // There are two layers to unwrap: the outer result carries a decoding error, the inner optional
  // says whether the peer's parameters are there at all.
  ASSERT_TRUE(peer.has_value());
  ASSERT_TRUE(peer->has_value());
  EXPECT_EQ(**peer, server_params());

  // The exporter agrees with the server's.
  const std::string label = "EXPORTER-vl-test";
  const std::array<std::uint8_t, 3> context = {1, 2, 3};
  std::array<std::uint8_t, 32> mine{}, theirs{};
  ASSERT_TRUE(client->export_keying_material(mine, bytes_of(label), context));
  ASSERT_EQ(SSL_export_keying_material(server.ssl(), theirs.data(), theirs.size(), label.data(), label.size(),
                                       context.data(), context.size(), 1),
            1);
  EXPECT_EQ(hex(mine), hex(theirs));
  std::array<std::uint8_t, 32> empty_context{}, with_empty{};
  ASSERT_TRUE(client->export_keying_material(empty_context, bytes_of(label), {}));
  // The context is passed as present but of length zero, to match the empty span given to the
  // client. The result must also differ from the export with context 1, 2, 3, which shows that the
  // context enters the derivation.
  ASSERT_EQ(SSL_export_keying_material(server.ssl(), with_empty.data(), with_empty.size(), label.data(), label.size(),
                                       nullptr, 0, 1),
            1);
  EXPECT_EQ(hex(empty_context), hex(with_empty));
  EXPECT_NE(hex(empty_context), hex(mine));
  EXPECT_FALSE(client->export_keying_material({}, {}, {}).has_value());

  // Key updates: each phase's keys follow the server's secrets advanced with "quic ku".
  auto server_write = server.write_secret(ssl_encryption_application);
  auto server_read = server.read_secret(ssl_encryption_application);
  // Each pass advances both server secrets by one step and asks the client for one new key pair,
  // so the two sides must move in lockstep. The second pass shows that the client derives phase 2
  // from phase 1 and does not start again from the first secrets.
  for (int phase = 1; phase <= 2; ++phase) {
    SCOPED_TRACE(phase);
    server_write = next_secret(suite, server_write);
    server_read = next_secret(suite, server_read);
    auto next = client->next_one_rtt_keys();
    ASSERT_TRUE(next.has_value());
    EXPECT_TRUE(same_key(*make_packet_key(suite, server_write), *next->remote));
    EXPECT_TRUE(same_key(*next->local, *make_packet_key(suite, server_read)));
    EXPECT_FALSE(same_key(*next->local, *one_rtt->packet.remote));
  }
}

TEST(TlsSession, RejectedCertificateBecomesCryptoError) {
  auto ctx = client_context(reject_bad_certificate);
  auto client = start(ctx.get());
  Server server(encoded(server_params()));
  std::vector<std::uint8_t> hello;
  (void)client->write_handshake(hello);
  ASSERT_TRUE(server.receive(hello));
  // This first read has to succeed: the certificate arrives in the Handshake flight, so the
  // rejection can show up no earlier than the next read.
  ASSERT_TRUE(client->read_handshake(server.take(ssl_encryption_initial)).has_value());
  auto result = client->read_handshake(server.take(ssl_encryption_handshake));
  ASSERT_FALSE(result.has_value());
  // QUIC reports a TLS alert as 0x100 plus the alert number. bad_certificate is alert 42, or 0x2a,
  // which gives 0x12a.
  EXPECT_EQ(result.error().code, Code{0x12a});
  EXPECT_FALSE(result.error().frame.has_value());
  EXPECT_FALSE(result.error().reason.empty());
}

TEST(TlsSession, MalformedOrOversizedInputFails) {
  auto ctx = client_context(accept_any);
  {
    // A ServerHello that is not one: the TLS layer answers with an alert.
    auto client = start(ctx.get());
    // The header is well formed: type 2 and a 24-bit length of 4, followed by exactly four bytes.
    // The message is therefore complete, and the TLS layer has to judge its body instead of
    // waiting for more input.
    const std::vector<std::uint8_t> junk = {0x02, 0x00, 0x00, 0x04, 0xde, 0xad, 0xbe, 0xef};
    auto result = client->read_handshake(junk);
    ASSERT_FALSE(result.has_value());
    // The range 0x100 to 0x1ff is the one reserved for TLS alerts. The test accepts any alert in
    // it, since the choice belongs to the TLS library.
    EXPECT_GE(result.error().code.value, 0x100u);
    EXPECT_LT(result.error().code.value, 0x200u);
  }
  {
    // More than a handshake flight may hold: refused without an alert.
    auto client = start(ctx.get());
    // 1 << 20 is 1,048,576 bytes in a single call. With no alert to translate, the error falls
    // back to PROTOCOL_VIOLATION and the reason carries the "TLS error: " prefix.
    const std::vector<std::uint8_t> huge(1 << 20, 0x0b);
    auto result = client->read_handshake(huge);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, Code::PROTOCOL_VIOLATION);
    EXPECT_TRUE(result.error().reason.starts_with("TLS error: ")) << result.error().reason;
  }
}

// Runs a handshake up to the server's parameters at the client.
common::Result<std::optional<TransportParameters>, TransportError> peer_params_after_handshake(
    std::vector<std::uint8_t> server_bytes, std::uint32_t version = 1, bool server_legacy = false) {
  // The handshake stops before the client's Finished, because the server's parameters come in its
  // Handshake flight and are readable once that flight has been taken. Errors from any step leave
  // through the same result, so a caller that checks just for failure does not learn which step
  // failed.
  auto ctx = client_context(accept_any);
  auto client = start(ctx.get(), version);
  Server server(std::move(server_bytes), server_legacy);
  std::vector<std::uint8_t> hello;
  (void)client->write_handshake(hello);
  if (!server.receive(hello)) return std::unexpected(TransportError::INTERNAL_ERROR("server refused the hello"));
  // The Initial bytes must go in first: without ServerHello the client has no keys for the
  // Handshake level.
  if (auto r = client->read_handshake(server.take(ssl_encryption_initial)); !r) return std::unexpected(r.error());
  if (auto r = client->read_handshake(server.take(ssl_encryption_handshake)); !r) return std::unexpected(r.error());
  return client->peer_transport_parameters();
}

TEST(TlsSession, PeerTransportParameterErrors) {
  // Starting from a valid set leaves one thing wrong. The largest ack_delay_exponent allowed by
  // the transport standard is 20, so 21 encodes and parses properly but is out of range.
  auto illegal = server_params();
  illegal.ack_delay_exponent = VarInt::from_u32(21);
  // Parameter 1 announces four bytes of value and one follows, so the decoder runs out of input.
  const std::vector<std::uint8_t> truncated = {0x01, 0x04, 0x80};  // max_idle_timeout cut short
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* reason;
  };
  const Case cases[] = {{"malformed", truncated, "malformed"}, {"illegal", encoded(illegal), "illegal value"}};
  for (const auto& c : cases) {
    auto result = peer_params_after_handshake(c.bytes);
    ASSERT_FALSE(result.has_value()) << c.name;
    // The whole error is compared, so the reason text matters as well as the code: it separates
    // bytes that cannot be parsed from values that can be parsed but are not allowed.
    EXPECT_EQ(result.error(), TransportError::TRANSPORT_PARAMETER_ERROR(c.reason)) << c.name;
  }
}

TEST(TlsSession, DraftFamilyUsesTheLegacyParameterCodePoint) {
  // A draft version speaks the legacy code point: a server expecting it reads the parameters,
  // a server on the final code point sees none and fails the handshake.
  auto draft = peer_params_after_handshake(encoded(server_params()), 0xff000020, true);
  ASSERT_TRUE(draft.has_value()) << draft.error().text();
  EXPECT_EQ(draft->value(), server_params());
  EXPECT_FALSE(peer_params_after_handshake(encoded(server_params()), 0xff000020, false).has_value());
  EXPECT_FALSE(peer_params_after_handshake(encoded(server_params()), 0xff000021, true).has_value());
  EXPECT_TRUE(peer_params_after_handshake(encoded(server_params()), 0xff000021, false).has_value());
}

TEST(QuicClientConfig, StartSessionChecksVersionThenName) {
  auto ctx = client_context(accept_any);
  auto config = QuicClientConfig::make(ctx.get());
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ((*config)->initial_suite(), Suite::initial());
  struct Case {
    std::uint32_t version;
    const char* name;
    const char* error;  // nullptr: starts
  };
  const Case cases[] = {
      {1, "relay.test", nullptr},
      {0xff00001d, "relay.test", nullptr},
      {0xff000020, "127.0.0.1", nullptr},
      {0xff000021, "::1", nullptr},
      {0xff000022, "under_score.example", nullptr},
      {0xff000023, "relay.test", "unsupported QUIC version"},
      {0xff000023, "not a name", "unsupported QUIC version"},
      {2, "relay.test", "unsupported QUIC version"},
      {1, "not a name", "invalid server name: not a name"},
      {1, "", "invalid server name: "},
      {1, "-lead.example", "invalid server name: -lead.example"},
      {1, "a..b", "invalid server name: a..b"},
      {1, "trailing.dot.", "invalid server name: trailing.dot."},
      {1, "1.2.3.256", "invalid server name: 1.2.3.256"},
  };
  // A zero byte never cuts a name short.
  const std::string nul("127.0.0.1\0.evil", 15);
  // The length is given explicitly because a plain literal would end at the zero byte: 9
  // characters, the zero and 5 more make 15. The table below holds C strings and could not express
  // such a name, so the validator is called directly.
  EXPECT_FALSE(is_valid_server_name(nul));
  EXPECT_FALSE(is_valid_server_name(std::string("relay.test\0", 11)));
  for (const auto& c : cases) {
    auto session = (*config)->start_session(c.version, c.name, client_params());
    if (c.error == nullptr) {
      EXPECT_TRUE(session.has_value()) << c.name << ": " << session.error().text();
    } else {
      ASSERT_FALSE(session.has_value()) << c.name;
      EXPECT_EQ(session.error().text(), c.error);
    }
  }
  // A DNS label may hold at most 63 characters, so 64 is the first length refused and 63 the last
  // accepted.
  const std::string long_label(64, 'a');
  EXPECT_FALSE(is_valid_server_name(long_label + ".example"));
  EXPECT_TRUE(is_valid_server_name(std::string(63, 'a') + ".example"));
}

TEST(QuicClientConfig, NeedsAConfigurationThatAllowsTls13) {
  bssl::UniquePtr<SSL_CTX> tls12(SSL_CTX_new(TLS_method()));
  // QUIC requires TLS 1.3, so a context capped at 1.2 has no cipher suite that could protect
  // Initial packets. The DTLS context below is turned away with the same error.
  SSL_CTX_set_max_proto_version(tls12.get(), TLS1_2_VERSION);
  EXPECT_EQ(QuicClientConfig::make(tls12.get()).error(), NoInitialCipherSuite{false});
  bssl::UniquePtr<SSL_CTX> dtls(SSL_CTX_new(DTLS_method()));
  EXPECT_EQ(QuicClientConfig::make(dtls.get()).error(), NoInitialCipherSuite{false});
  EXPECT_FALSE(QuicClientConfig::make(nullptr).has_value());
}

// One configuration serves the connections that start on several threads at once.
TEST(QuicClientConfig, StartsSessionsOnSeveralThreadsAtOnce) {
  auto ctx = client_context(accept_any);
  auto config = QuicClientConfig::make(ctx.get());
  ASSERT_TRUE(config.has_value());
  std::shared_ptr<const QuicClientConfig> shared = *config;
  constexpr int kThreads = 4, kSessions = 25;
  std::atomic<int> hellos{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) {
    // The lambda captures locals by reference, which holds because the threads are joined before
    // any of those locals go out of scope.
    threads.emplace_back([&] {
      for (int i = 0; i < kSessions; ++i) {
        auto session = shared->start_session(1, "relay.test", client_params());
        // A session that fails to start is skipped, not dereferenced. It leaves the counter below
        // 4 * 25 = 100, and the final comparison on the main thread reports it.
        if (!session) continue;
        std::vector<std::uint8_t> hello;
        (void)(*session)->write_handshake(hello);
        if (!hello.empty() && hello[0] == 0x01) ++hellos;  // ClientHello
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(hellos.load(), kThreads * kSessions);
}

}  // namespace crypto_tls_session_test
