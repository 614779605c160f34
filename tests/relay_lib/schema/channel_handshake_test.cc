/*
 * Tests the channel handshake, from its frame rules up to verification against live TLS sessions.
 * connect joins two BoringSSL endpoints in memory; send encodes a handshake, places it in a mined
 * block and signs the envelope; receive unpacks that in the order a receiver would and hands the
 * views to verify_bound or verify_reply. A handshake counts only on the session whose exporter
 * binding it carries, so most tests need a TlsPair first. Below that level, frame writes raw VLCH
 * tables for the decoder, and plain structs go straight to validate.
 */
#include "relay_lib/schema/channel_handshake.h"

#include <functional>

#include <openssl/bio.h>
#include <openssl/ec_key.h>
#include <openssl/evp.h>
#include <openssl/nid.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "channel_handshake_generated.h"
#include "common/random.h"
#include "relay_lib/pow/pow.h"
#include "relay_lib/schema/envelope.h"
#include "relay_lib/schema/fixtures.h"

namespace schema_channel_handshake_test {
namespace ch = relay_lib::schema::channel_handshake;
namespace ba = relay_lib::schema::bandwidth_assignment;
namespace wire = relay_lib::schema::wire_envelope;
namespace block = relay_lib::schema::block;
namespace asym = relay_lib::crypto::asymmetric;
namespace envelope = relay_lib::schema::envelope;
using namespace fixtures;
using Kind = ch::ChannelHandshakeError::Kind;

// The server selects exactly this name and the client offers it when asked to. It also takes part
// in the wire version test, where its last number gives 168.
constexpr const char* kAlpn = "vantorlink-session-v2-0.1.168";

// Two BoringSSL TLS 1.3 endpoints joined by an in-memory transport.
struct TlsPair {
  // The pair owns both connections. The tests declare it before the sessions they build on its raw
  // pointers, so it is destroyed after them.
  bssl::UniquePtr<SSL_CTX> server_ctx, client_ctx;
  bssl::UniquePtr<SSL> server, client;
};

// Walks the client's offer, a list of names that each follow a length byte, and picks the one
// given in arg. With the 29-byte kAlpn as the only offer, in[0] is 29 and bytes 1 to 29 are
// compared. out points into the offer itself, so nothing is allocated.
int select_alpn(SSL*, const std::uint8_t** out, std::uint8_t* out_len, const std::uint8_t* in, unsigned in_len, void* arg) {
  std::string_view wanted = static_cast<const char*>(arg);
  for (unsigned i = 0; i < in_len; i += 1 + in[i]) {
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), in[i]) == wanted) {
      *out = in + i + 1;
      *out_len = in[i];
      return SSL_TLSEXT_ERR_OK;
    }
  }
  // NOACK lets the handshake go on without an agreed protocol instead of ending it with an alert.
  return SSL_TLSEXT_ERR_NOACK;
}

// Makes a throwaway P-256 key and a certificate for it, valid for an hour from now, and installs
// both in ctx. It returns void because the ASSERT macros return from the function they stand in;
// on failure, only this function is left and the caller carries on.
void self_signed(SSL_CTX* ctx) {
  bssl::UniquePtr<EC_KEY> ec(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  ASSERT_TRUE(EC_KEY_generate_key(ec.get()));
  bssl::UniquePtr<EVP_PKEY> key(EVP_PKEY_new());
  // On success the EVP_PKEY takes over the EC_KEY, which is why ec gives up its pointer here;
  // keeping it would free the key twice.
  ASSERT_TRUE(EVP_PKEY_assign_EC_KEY(key.get(), ec.release()));
  bssl::UniquePtr<X509> cert(X509_new());
  ASSERT_TRUE(X509_set_version(cert.get(), X509_VERSION_3));
  ASSERT_TRUE(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1));
  ASSERT_TRUE(X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0));
  ASSERT_TRUE(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600));
  X509_NAME* name = X509_get_subject_name(cert.get());
  ASSERT_TRUE(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const std::uint8_t*>("relay"), -1, -1, 0));
  // Using the subject as issuer makes the certificate name itself as its signer.
  ASSERT_TRUE(X509_set_issuer_name(cert.get(), name));
  ASSERT_TRUE(X509_set_pubkey(cert.get(), key.get()));
  // The signature covers the fields set above, so signing has to come last.
  ASSERT_TRUE(X509_sign(cert.get(), key.get(), EVP_sha256()));
  // The context takes its own references to the certificate and the key, so the local owners may
  // release theirs on return.
  ASSERT_TRUE(SSL_CTX_use_certificate(ctx, cert.get()));
  ASSERT_TRUE(SSL_CTX_use_PrivateKey(ctx, key.get()));
}

// Returns a pair whose TLS 1.3 handshake is complete. Without offer_alpn the handshake completes
// too, but no protocol is agreed, which is the state the binding code has to refuse.
std::unique_ptr<TlsPair> connect(bool offer_alpn) {
  auto p = std::make_unique<TlsPair>();
  p->server_ctx.reset(SSL_CTX_new(TLS_method()));
  p->client_ctx.reset(SSL_CTX_new(TLS_method()));
  for (auto* ctx : {p->server_ctx.get(), p->client_ctx.get()}) {
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  }
  self_signed(p->server_ctx.get());
  SSL_CTX_set_alpn_select_cb(p->server_ctx.get(), select_alpn, const_cast<char*>(kAlpn));
  p->server.reset(SSL_new(p->server_ctx.get()));
  p->client.reset(SSL_new(p->client_ctx.get()));
  if (offer_alpn) {
    // The offer is in wire form, one length byte before the name, so a name longer than 255 bytes
    // would not fit.
    std::string protos = std::string(1, static_cast<char>(std::strlen(kAlpn))) + kAlpn;
    // This call returns 0 on success, unlike most of the BoringSSL functions used here.
    EXPECT_EQ(SSL_set_alpn_protos(p->client.get(), reinterpret_cast<const std::uint8_t*>(protos.data()), protos.size()), 0);
  }
  BIO *a = nullptr, *b = nullptr;
  // A size of 0 selects the default buffer size. What one end writes, the other end reads.
  EXPECT_TRUE(BIO_new_bio_pair(&a, 0, &b, 0));
  // Each connection takes ownership of its end. Passing the same BIO for reading and writing hands
  // over a single reference.
  SSL_set_bio(p->client.get(), a, a);
  SSL_set_bio(p->server.get(), b, b);
  SSL_set_connect_state(p->client.get());
  SSL_set_accept_state(p->server.get());
  // Both ends run in one thread, so neither can wait for the other: a call goes as far as the
  // buffered bytes allow and returns, and the next round continues it. The bound of 20 turns a
  // stalled handshake into a test failure instead of an endless loop.
  for (int i = 0; i < 20; ++i) {
    int c = SSL_do_handshake(p->client.get());
    int s = SSL_do_handshake(p->server.get());
    if (c == 1 && s == 1) return p;
  }
  ADD_FAILURE() << "TLS handshake did not finish";
  return p;
}

using ch::Bytes32;
Bytes32 random32() { return common::random::bytes<32>(); }

// A signed envelope carrying the handshake frame as its block data, as a sender writes it.
Bytes send(const Identity& author, const ch::ChannelHandshake& h, std::uint16_t command) {
  auto frame = ch::encode(h);
  EXPECT_TRUE(frame) << frame.error().text();
  auto r = record(author.text, {});
  r.data = *frame;
  r.difficulty = express(1);
  std::atomic<bool> abandon{false};
  // Mining works on r in place, so it has to be finished before build_signed turns the record into
  // the envelope's bytes.
  EXPECT_TRUE(relay_lib::pow::mine_block(r, abandon));
  return relay_lib::schema::envelope::build_signed({.signer = author.key.get(), .record = &r, .command = command}).value();
}

// What a receiver holds after the envelope's signature check.
struct Received {
  // Shared ownership keeps the buffer at one address when a Received is copied or moved, so the
  // views stay valid for as long as one copy lives.
  std::shared_ptr<const Bytes> bytes;  // what the views below refer to
  envelope::VerifiedEnvelope envelope;
  block::View block;
  ch::ReceivedHandshake view() const { return {envelope, block}; }
};

// Goes from the outside in: the envelope is decoded, its signature checked, and only then is the
// block inside its data verified. A case that changes envelope fields has to pass all of this
// before verify_bound can be the one to refuse it.
Received receive(Bytes received) {
  auto bytes = std::make_shared<const Bytes>(std::move(received));
  auto env = wire::decode_block(*bytes).value();
  auto verified = envelope::verify_signature(env);
  EXPECT_TRUE(verified) << verified.error();
  return {bytes, *verified, block::verify(env.data).value()};
}

// The envelope fields of a sent envelope, for writing a changed copy of it.
struct Sent {
  Bytes bytes;
  wire::EnvelopeView view;
  // Hands every field back unchanged, so a test can alter one of them and leave the others as the
  // author sent them.
  envelope::Fields fields() const {
    return {.pub_key = view.pub_key, .sig = view.sig, .data = view.data, .target = view.target, .cmd = view.cmd,
            .csig = view.csig, .cpub = view.cpub, .ttl = view.ttl, .circuit_hop = view.circuit_hop};
  }
};
Sent sent(Bytes bytes) {
  // The bytes are moved into s before they are decoded, so the view refers to s.bytes and not to
  // the parameter. Moving a Sent keeps the vector's storage and with it the view; a copy would
  // still refer to the source's bytes.
  Sent s{std::move(bytes), {}};
  s.view = wire::decode_block(s.bytes).value();
  return s;
}

// An assignment that validate accepts in a relay's Reply. The two directions add up to the total,
// 400,000 + 600,000 = 1,000,000, and the refused variants are made by changing one field.
ba::Assignment assignment() {
  ba::Assignment a;
  a.difficulty = express(8);
  a.total_bytes_per_second = 1'000'000;
  a.upload_bytes_per_second = 400'000;
  a.download_bytes_per_second = 600'000;
  a.cooperative_pacing = true;
  a.generation = 3;
  a.valid_for_milliseconds = 30'000;
  a.work_quantum_bytes = 65'536;
  a.note = 5;
  a.custom_mbps = 100;
  return a;
}

TEST(ChannelHandshake, HelloAndReplyOverRealTlsSessions) {
  auto tls = connect(true);
  auto client_session = relay_lib::crypto::tls_session::over_ssl(tls->client.get());
  auto relay_session = relay_lib::crypto::tls_session::over_ssl(tls->server.get());
  EXPECT_EQ(client_session->alpn(), kAlpn);
  // Both ends of one TLS session export the same value, so each can check the other's claim
  // without sending anything more.
  auto client_binding = ch::exporter_binding(*client_session).value();
  EXPECT_EQ(client_binding, ch::exporter_binding(*relay_session).value());

  auto client = identity(), relay = identity();
  // Phase and role are left at their defaults, which are Hello and Client, as the expectations
  // given to verify_bound below confirm.
  ch::ChannelHandshake hello{.client_max_bytes_per_second = 5'000'000,
                             .identity = client.text,
                             .expected_peer = relay.text,
                             .exporter_binding = client_binding,
                             .challenge = random32()};
  auto hello_bytes = send(client, hello, 1);
  auto at_relay = receive(hello_bytes);
  auto verified_hello = ch::verify_bound(at_relay.view(), relay_session,
                                         {.own_identity = relay.text, .role = ch::Role::Client, .phase = ch::Phase::Hello, .command = 1});
  // There are two layers to unwrap: an error means the handshake was refused, while a result
  // holding nullopt means the block carries no handshake. Both have to be ruled out before the
  // fields are read.
  ASSERT_TRUE(verified_hello) << verified_hello.error().text();
  ASSERT_TRUE(*verified_hello);
  EXPECT_EQ((*verified_hello)->handshake.client_max_bytes_per_second, 5'000'000u);
  EXPECT_EQ((*verified_hello)->author_key, client.key->identity());

  // Mirrors the Hello: identity and expected peer change places, the binding is taken from the
  // relay's own end of the session, and peer_challenge repeats the client's challenge. That
  // repetition ties the Reply to this one Hello.
  ch::ChannelHandshake reply{.identity = relay.text,
                             .expected_peer = client.text,
                             .initial_bandwidth_assignment = assignment(),
                             .exporter_binding = ch::exporter_binding(*relay_session).value(),
                             .challenge = random32(),
                             .relay_announcement = {.state = ba::Announcement::State::WithPort, .port = 4433, .publicly_discoverable = true},
                             .phase = ch::Phase::Reply,
                             .role = ch::Role::Relay,
                             .peer_challenge = hello.challenge};
  auto reply_bytes = send(relay, reply, ch::kReplyCommand);
  auto at_client = receive(reply_bytes);
  auto verified = ch::verify_reply(at_client.view(), client_session, client.text, relay.text, ch::Role::Relay, hello.challenge);
  ASSERT_TRUE(verified) << verified.error().text();
  ASSERT_TRUE(*verified);
  EXPECT_EQ((*verified)->handshake.initial_bandwidth_assignment, assignment());
  EXPECT_EQ((*verified)->handshake.relay_announcement.port, 4433);

  // The same reply on another session, to another challenge, from another author.
  auto other = connect(true);
  auto other_session = relay_lib::crypto::tls_session::over_ssl(other->client.get());
  EXPECT_EQ(ch::verify_reply(at_client.view(), other_session, client.text, relay.text, ch::Role::Relay, hello.challenge).error().kind,
            Kind::ExporterBindingMismatch);
  EXPECT_EQ(ch::verify_reply(at_client.view(), client_session, client.text, relay.text, ch::Role::Relay, random32()).error().kind,
            Kind::PeerChallengeMismatch);
  // Naming another expected author gives the same kind of error as naming another verifier, in the
  // check after this one.
  EXPECT_EQ(ch::verify_reply(at_client.view(), client_session, client.text, client.text, ch::Role::Relay, hello.challenge).error().kind,
            Kind::ExpectedPeerMismatch);
  EXPECT_EQ(ch::verify_reply(at_client.view(), client_session, relay.text, relay.text, ch::Role::Relay, hello.challenge).error().kind,
            Kind::ExpectedPeerMismatch);
  EXPECT_EQ(ch::verify_reply(at_client.view(), client_session, client.text, relay.text, ch::Role::Client, hello.challenge).error().kind,
            Kind::InvalidRole);
  // The Hello is no reply: wrong command.
  EXPECT_EQ(ch::verify_reply(at_relay.view(), relay_session, relay.text, std::nullopt, ch::Role::Client, hello.challenge).error().kind,
            Kind::UnexpectedCommand);

  // TLS itself succeeds here. The binding is refused because no protocol was agreed, and
  // verify_reply reports that instead of a mismatch.
  auto plain = connect(false);
  auto no_alpn = relay_lib::crypto::tls_session::over_ssl(plain->client.get());
  EXPECT_EQ(ch::exporter_binding(*no_alpn).error().text(), "relay did not negotiate the required session protocol");
  EXPECT_EQ(ch::verify_reply(at_client.view(), no_alpn, client.text, relay.text, ch::Role::Relay, hello.challenge).error().kind,
            Kind::SessionProtocolNotNegotiated);
}

TEST(ChannelHandshake, BoundEnvelopeRules) {
  auto tls = connect(true);
  auto session = relay_lib::crypto::tls_session::over_ssl(tls->server.get());
  auto client = identity(), relay = identity();
  // The Hello names no expected peer, which is allowed; a peer that is named has to be the
  // verifier, as the end of this test shows.
  ch::ChannelHandshake hello{.identity = client.text, .exporter_binding = ch::exporter_binding(*session).value(), .challenge = random32()};
  ch::Expectations expect{.own_identity = relay.text, .role = ch::Role::Client, .phase = ch::Phase::Hello, .command = 1};
  auto check = [&](const Received& r) {
    auto v = ch::verify_bound(r.view(), session, expect);
    return v ? std::nullopt : std::optional(v.error().kind);
  };
  auto good = sent(send(client, hello, 1));
  EXPECT_EQ(check(receive(good.bytes)), std::nullopt);
  // The command is signed correctly, so the binding holds; it is simply not the command the
  // verifier asked for.
  EXPECT_EQ(check(receive(send(client, hello, 3))), Kind::UnexpectedCommand);

  // Envelopes written with changed fields, each still carrying the author's valid signature.
  auto data_digest = common::Blake3::hash(good.view.data);
  auto csig_by = [&](const Identity& who, std::uint16_t command) { return relay_lib::schema::envelope::command_signature(*who.key, data_digest, command); };
  const auto forged = csig_by(relay, 7);
  // Of the right length and made by the right key, but with one bit changed, so that only checking
  // the signature itself can refuse it. short_csig covers the length.
  const auto flipped = [&] {
    auto sig = csig_by(client, 1);
    sig[0] ^= 1;
    return sig;
  }();
  const Bytes short_csig(63, 0);
  // The envelope's signature still verifies under this key text, but the text is no longer equal
  // to the identity written in the handshake.
  const std::string padded = client.text + "=";
  struct Case {
    const char* what;
    std::function<void(envelope::Fields&)> change;
    // Differs from 1 only in the re-bound case. There it has to be 7, or the envelope would be
    // refused for its command before the key in cpub mattered.
    std::uint16_t expected_command;
    std::optional<Kind> result;
  };
  // The fields cmd, csig and cpub stand or fall together: a partial set is an invalid binding,
  // while dropping all three leaves a well-formed envelope with command 0, which is merely not the
  // expected 1. In the re-bound case csig is a valid signature by the key in cpub, so the refusal
  // rests on that key not being the author's.
  const Case cases[] = {
      {"csig and cpub without cmd", [](auto& f) { f.cmd = 0; }, 1, Kind::InvalidCommandBinding},
      {"no binding at all", [](auto& f) { f.cmd = 0, f.csig.reset(), f.cpub.reset(); }, 1, Kind::UnexpectedCommand},
      {"cmd without csig", [](auto& f) { f.csig.reset(); }, 1, Kind::InvalidCommandBinding},
      {"csig that does not verify", [&](auto& f) { f.csig = flipped; }, 1, Kind::InvalidCommandBinding},
      {"csig of 63 bytes", [&](auto& f) { f.csig = short_csig; }, 1, Kind::InvalidCommandBinding},
      {"cpub that is no key", [](auto& f) { f.cpub = "not a key"; }, 1, Kind::InvalidCommandBinding},
      // The author's signed Hello re-bound to command 7 by another key, which names itself in cpub.
      {"re-bound by another key", [&](auto& f) { f.cmd = 7, f.csig = forged, f.cpub = relay.text; }, 7,
       Kind::InvalidCommandBinding},
      {"positive ttl", [](auto& f) { f.ttl = 5; }, 1, Kind::UnexpectedEnvelopeFields},
      {"target", [&](auto& f) { f.target = relay.text; }, 1, Kind::UnexpectedEnvelopeFields},
      {"author text not canonical", [&](auto& f) { f.pub_key = padded; }, 1, Kind::AuthorMismatch},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy of the good fields, so no change carries over into the
    // next one.
    auto fields = good.fields();
    c.change(fields);
    auto r = receive(envelope::write_envelope(fields));
    auto v = ch::verify_bound(r.view(), session, {.own_identity = relay.text, .role = ch::Role::Client, .phase = ch::Phase::Hello,
                                                  .command = c.expected_command});
    EXPECT_EQ(v ? std::nullopt : std::optional(v.error().kind), c.result) << c.what;
  }
  // The Hello's expected peer must be the verifier.
  hello.expected_peer = client.text;
  EXPECT_EQ(check(receive(send(client, hello, 1))), Kind::ExpectedPeerMismatch);
  // A block that is not a handshake is no handshake.
  auto r = record(client.text, {});
  std::atomic<bool> abandon{false};
  ASSERT_TRUE(relay_lib::pow::mine_block(r, abandon));
  auto not_handshake = receive(relay_lib::schema::envelope::build_signed({.signer = client.key.get(), .record = &r, .command = 1}).value());
  // An ordinary block is not an error but the absence of a handshake, which lets a caller go on to
  // treat the envelope as something else.
  EXPECT_EQ(ch::verify_bound(not_handshake.view(), session, expect).value(), std::nullopt);
}

// A VLCH frame written by hand, with fields as given.
struct FrameSpec {
  // Phase and role are plain numbers so that values outside the enums can be written. The defaults
  // give a Hello from a client that needs only an identity to decode.
  std::uint8_t phase = 0, role = 0;
  std::string identity;
  Bytes binding = Bytes(32, 1), challenge = Bytes(32, 2);
  std::optional<Bytes> peer_challenge{};
  std::optional<std::uint64_t> client_max{};
  std::uint16_t version = 2;
};

Bytes frame(const FrameSpec& s) {
  flatbuffers::FlatBufferBuilder fbb;
  // Strings and vectors have to be complete before the table builder opens, since FlatBuffers
  // cannot nest them inside an unfinished table.
  auto id = fbb.CreateString(s.identity);
  auto binding = fbb.CreateVector(s.binding);
  auto challenge = fbb.CreateVector(s.challenge);
  auto peer = s.peer_challenge ? fbb.CreateVector(*s.peer_challenge) : 0;
  gen::ChannelHandshakeBuilder b(fbb);
  b.add_identity(id);
  b.add_exporter_binding(binding);
  b.add_challenge(challenge);
  if (s.peer_challenge) b.add_peer_challenge(peer);
  b.add_phase(s.phase);
  b.add_role(s.role);
  b.add_version(s.version);
  // AddElement leaves out a value equal to the default it is given. Passing 1 as that default
  // makes a rate of 0 really appear in the table; a rate of 1 would be the one to vanish.
  if (s.client_max) fbb.AddElement<std::uint64_t>(gen::ChannelHandshake::VT_CLIENT_MAX_BYTES_PER_SECOND, *s.client_max, 1);
  fbb.Finish(b.Finish(), "VLCH");
  return finished(fbb);
}

TEST(ChannelHandshake, DecodingAndShapeRules) {
  auto id = identity();
  // Reports only refusals. A frame that decodes and bytes that are no handshake both come out as
  // nullopt.
  auto decode_kind = [](const Bytes& b) -> std::optional<Kind> {
    auto r = ch::decode(b);
    return r ? std::nullopt : std::optional(r.error().kind);
  };
  // Seven bytes are too few to hold the identifier at positions 4 to 7, and the next line has a
  // different one. Both count as no handshake and not as a malformed one.
  EXPECT_EQ(ch::decode(Bytes{1, 2, 3, 4, 'V', 'L', 'C'}).value(), std::nullopt);
  EXPECT_EQ(ch::decode(Bytes{1, 2, 3, 4, 'V', 'L', 'S', 'B'}).value(), std::nullopt);
  EXPECT_EQ(decode_kind(frame({.identity = id.text})), std::nullopt);
  // The decoder does not refuse a frame for its version number.
  EXPECT_EQ(decode_kind(frame({.identity = id.text, .version = 7})), std::nullopt);
  // The phase comes before any other field.
  EXPECT_EQ(decode_kind(frame({.phase = 2, .identity = "", .challenge = Bytes(3, 0)})), Kind::InvalidPhase);
  EXPECT_EQ(decode_kind(frame({.role = 2, .identity = id.text})), Kind::InvalidRole);
  // The binding and both challenges must be exactly 32 bytes, so one byte fewer and one byte more
  // are tried.
  EXPECT_EQ(decode_kind(frame({.identity = id.text, .binding = Bytes(31, 0)})), Kind::InvalidExporterBinding);
  EXPECT_EQ(decode_kind(frame({.identity = id.text, .challenge = Bytes(33, 0)})), Kind::InvalidChallenge);
  EXPECT_EQ(decode_kind(frame({.identity = id.text, .peer_challenge = Bytes(31, 0)})), Kind::InvalidPeerChallenge);
  EXPECT_EQ(decode_kind(frame({.identity = "not an identity"})), Kind::InvalidIdentity);
  // A stored 0 rate is no rate; a rate in a Reply is refused.
  EXPECT_FALSE(ch::decode(frame({.identity = id.text, .client_max = 0})).value()->client_max_bytes_per_second);
  // The frame names no expected peer either, yet the error reported is the one for the rate.
  EXPECT_EQ(decode_kind(frame({.phase = 1, .identity = id.text, .peer_challenge = Bytes(32, 0), .client_max = 9})),
            Kind::InvalidBandwidthControl);
  // The identifier matches, so these bytes are claimed as a handshake, and a table that does not
  // verify is then an error instead of nullopt.
  auto missing = ch::decode(Bytes{8, 0, 0, 0, 'V', 'L', 'C', 'H', 4, 0, 4, 0, 4, 0, 0, 0});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("malformed channel handshake: ")) << missing.error().text();

  ch::ChannelHandshake h{.identity = id.text};
  auto shape = [](const ch::ChannelHandshake& x) -> std::optional<Kind> {
    auto r = ch::validate(x);
    return r ? std::nullopt : std::optional(r.error().kind);
  };
  EXPECT_EQ(shape(h), std::nullopt);
  auto zero_rate = h;
  // In the struct a rate of 0 is refused, whereas the decoder reads a stored 0 as no rate; absence
  // has to be expressed with nullopt.
  zero_rate.client_max_bytes_per_second = 0;
  EXPECT_EQ(shape(zero_rate), Kind::InvalidBandwidthControl);
  auto reply = h;
  reply.phase = ch::Phase::Reply;
  reply.peer_challenge = random32();
  EXPECT_EQ(shape(reply), Kind::InvalidPeerChallenge);  // no expected peer
  reply.expected_peer = id.text;
  EXPECT_EQ(shape(reply), std::nullopt);
  auto hello_with_peer = h;
  hello_with_peer.expected_peer = id.text;
  EXPECT_EQ(shape(hello_with_peer), std::nullopt);
  // Built on the accepted client Reply, so that the role is the only difference. A relay has to
  // bring an announcement, and the announcement has to carry a port.
  auto relay = reply;
  relay.role = ch::Role::Relay;
  EXPECT_EQ(shape(relay), Kind::MissingRelayAnnouncement);
  relay.relay_announcement.state = ba::Announcement::State::WithoutPort;
  EXPECT_EQ(shape(relay), Kind::InvalidRelayAnnouncement);
  relay.relay_announcement = {.state = ba::Announcement::State::WithPort, .port = 1};
  EXPECT_EQ(shape(relay), std::nullopt);
  auto client_announcing = h;
  client_announcing.relay_announcement = relay.relay_announcement;
  EXPECT_EQ(shape(client_announcing), Kind::UnexpectedRelayAnnouncement);
  // Only the assignment is added to an otherwise valid client Hello, so the refusal is due to a
  // client handing out bandwidth.
  auto client_assigned = h;
  client_assigned.initial_bandwidth_assignment = assignment();
  EXPECT_EQ(shape(client_assigned), Kind::InvalidBandwidthControl);
  auto bad_assignment = relay;
  bad_assignment.initial_bandwidth_assignment = assignment();
  bad_assignment.initial_bandwidth_assignment->valid_for_milliseconds = 0;
  EXPECT_EQ(shape(bad_assignment), Kind::InvalidBandwidthControl);
  // The unchanged assignment is accepted here, which shows that the zero validity time alone
  // caused the refusal above.
  bad_assignment.initial_bandwidth_assignment = assignment();
  EXPECT_EQ(shape(bad_assignment), std::nullopt);
  bad_assignment.initial_bandwidth_assignment->difficulty = {.express = false, .t_cost = 10'000, .m_cost = 32'768,
                                                             .p_cost = 4, .n_bits = 14, .hash_len_chars = 32,
                                                             .compression_level = 0, .compression_type = 0};
  EXPECT_EQ(shape(bad_assignment), Kind::InvalidBandwidthControl);  // costs more than the maximum
  // Restored because the round trip at the end encodes this object, which despite its name is
  // valid from here on.
  bad_assignment.initial_bandwidth_assignment = assignment();

  // The encoder writes nothing its decoder refuses.
  auto phase2 = h;
  // The cast makes an enum value that has no name, and the encoder has to refuse it with the same
  // kind of error as the decoder.
  phase2.phase = static_cast<ch::Phase>(2);
  EXPECT_EQ(ch::encode(phase2).error().kind, Kind::InvalidPhase);
  auto role2 = h;
  role2.role = static_cast<ch::Role>(2);
  EXPECT_EQ(ch::encode(role2).error().kind, Kind::InvalidRole);

  // The encoder writes what its decoder reads back.
  auto bytes = ch::encode(bad_assignment).value();
  // The first value() rules out an error, the second the case of no handshake.
  auto back = ch::decode(bytes).value().value();
  EXPECT_EQ(back.initial_bandwidth_assignment, assignment());
  EXPECT_EQ(back.relay_announcement, bad_assignment.relay_announcement);
  EXPECT_EQ(back.peer_challenge, bad_assignment.peer_challenge);
}

TEST(ChannelHandshake, WireVersionsAndErrorTexts) {
  // Names without a release number map to 169. With a number, 168 and 169 map to themselves, while
  // 167 gives no version at all.
  EXPECT_EQ(ch::wire_version("vantorlink-session-v2"), 169);
  EXPECT_EQ(ch::wire_version("vantorlink-session-v2-0.1.169"), 169);
  EXPECT_EQ(ch::wire_version("vantorlink-session-batch-v1"), 169);
  EXPECT_EQ(ch::wire_version("vantorlink-session-v2-0.1.168"), 168);
  EXPECT_EQ(ch::wire_version("vantorlink-session-v2-0.1.167"), std::nullopt);
  const std::pair<Kind, const char*> texts[] = {
      {Kind::Exporter, "QUIC exporter binding failed"},
      {Kind::InvalidPhase, "invalid channel handshake phase"},
      {Kind::InvalidRole, "invalid channel handshake role"},
      {Kind::InvalidIdentity, "invalid channel handshake identity"},
      {Kind::InvalidExporterBinding, "invalid channel exporter binding"},
      {Kind::InvalidChallenge, "invalid channel handshake challenge"},
      {Kind::InvalidPeerChallenge, "invalid channel handshake peer challenge"},
      {Kind::InvalidExpectedPeer, "invalid expected channel peer identity"},
      {Kind::MissingRelayAnnouncement, "relay channel handshake is missing its announcement"},
      {Kind::UnexpectedRelayAnnouncement, "client channel handshake contains a relay announcement"},
      {Kind::InvalidRelayAnnouncement, "invalid channel relay announcement"},
      {Kind::InvalidBandwidthControl, "invalid channel bandwidth control"},
      {Kind::InvalidCommandBinding, "invalid channel handshake command binding"},
      {Kind::UnexpectedCommand, "unexpected channel handshake command"},
      {Kind::UnexpectedEnvelopeFields, "channel handshake contains unexpected envelope fields"},
      {Kind::BlockBindingMismatch, "channel handshake block is not envelope-bound"},
      {Kind::AuthorMismatch, "channel handshake author mismatch"},
      {Kind::ExporterBindingMismatch, "channel handshake exporter binding mismatch"},
      {Kind::ExpectedPeerMismatch, "channel handshake expected peer mismatch"},
      {Kind::PeerChallengeMismatch, "channel handshake peer challenge mismatch"},
  };
  // Only kind is set, so these texts must not depend on the error's other contents. The message
  // for a malformed frame does carry a detail and is matched by its beginning in the decoding
  // test.
  for (auto [kind, text] : texts) EXPECT_EQ(ch::ChannelHandshakeError{.kind = kind}.text(), text);
  EXPECT_EQ(ch::ChannelHandshakeError{.kind = Kind::PeerChallengeMismatch}.debug(), "PeerChallengeMismatch");
}

}  // namespace schema_channel_handshake_test
