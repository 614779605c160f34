/*
 * Runs a QUIC server inside the test process that records what its clients do and can be told to
 * misbehave. The constructor builds the TLS context, socket and runtime, then starts accept_loop,
 * which spawns serve for a connection; serve records it and spawns read_stream for its
 * unidirectional streams. These coroutines write into one State under its mutex, while the
 * TestRelay methods copy results out or change the switches the coroutines consult. For a silent
 * or late relay, a UdpForwarder with its own thread stands in front, and clients are given its
 * address instead. Destruction closes connections first, then the endpoint, the runtime and the
 * forwarder.
 */
#include "support/test_relay.h"
#include "support/test_relay_handshake.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <limits>
#include <map>
#include <stdexcept>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "common/result.h"
#include "common/rt/runtime.h"
#include "common/rt/watch.h"
#include "quic/core/crypto/tls_session.h"
#include "quic/core/server_config.h"
#include "quic/runtime/endpoint.h"
#include "quic/runtime/recv_stream.h"
#include "quic/udp/imp.h"
#include "relay_lib/schema/stream_batch.h"
#include "relay_lib/schema/envelope.h"
#include "support/test_relay_setup.h"

namespace support {

namespace asio = boost::asio;
namespace core = quic::core;
using quic::runtime::Connection;
using quic::runtime::Endpoint;
using quic::runtime::RecvStream;

namespace {

// At most 16,777,216 bytes of a stream are kept; anything beyond is counted in `received` but not
// stored.
constexpr std::size_t kKeptStreamBytes = 16u << 20;

// EVP_PKEY_assign_EC_KEY takes ownership of the EC key, hence the release(); freeing it here as
// well would free it twice.
bssl::UniquePtr<EVP_PKEY> new_p256_key() {
  bssl::UniquePtr<EC_KEY> ec(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  if (!ec || EC_KEY_generate_key(ec.get()) != 1) throw std::runtime_error("test relay: no P-256 key");
  bssl::UniquePtr<EVP_PKEY> key(EVP_PKEY_new());
  EVP_PKEY_assign_EC_KEY(key.get(), ec.release());
  return key;
}

// A self-signed certificate for `name`, valid from `from` to `to` seconds around now.
bssl::UniquePtr<X509> certificate(EVP_PKEY* key, const char* name, long from, long to) {
  bssl::UniquePtr<X509> cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), from);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), to);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const std::uint8_t*>(name), -1, -1, 0);
  // Issuer equal to subject, together with the signature by the certificate's own key, is what
  // makes it self-signed.
  X509_set_issuer_name(cert.get(), subject);
  X509_set_pubkey(cert.get(), key);
  // Signing comes last because the signature covers the fields set above; a change made after it
  // would invalidate the certificate.
  X509_sign(cert.get(), key, EVP_sha256());
  return cert;
}

// Signs the handshake with a key other than the certificate's.
EVP_PKEY* foreign_key() {
  // Made once, on first use, and kept until the process ends, so relays that use the foreign
  // signer share one key and no relay has to own it.
  static EVP_PKEY* key = new_p256_key().release();
  return key;
}

// Signs at once instead of asynchronously: `len` goes in as the room in `out` and comes back as
// the signature's length. The signature is well formed, but it does not match the public key in
// the certificate, so a client that checks the handshake signature must refuse it.
ssl_private_key_result_t foreign_sign(SSL*, std::uint8_t* out, std::size_t* out_len, std::size_t max_out,
                                      std::uint16_t algorithm, const std::uint8_t* in, std::size_t in_len) {
  bssl::ScopedEVP_MD_CTX ctx;
  std::size_t len = max_out;
  if (EVP_DigestSignInit(ctx.get(), nullptr, SSL_get_signature_algorithm_digest(algorithm), nullptr, foreign_key()) != 1 ||
      EVP_DigestSign(ctx.get(), out, &len, in, in_len) != 1) {
    return ssl_private_key_failure;
  }
  *out_len = len;
  return ssl_private_key_success;
}
// The method table needs all three entries. TLS 1.3 has no RSA key decryption, and foreign_sign
// never answers "retry", so neither this function nor no_complete has work to do.
ssl_private_key_result_t no_decrypt(SSL*, std::uint8_t*, std::size_t*, std::size_t, const std::uint8_t*, std::size_t) {
  return ssl_private_key_failure;
}
ssl_private_key_result_t no_complete(SSL*, std::uint8_t*, std::size_t*, std::size_t) { return ssl_private_key_failure; }
const SSL_PRIVATE_KEY_METHOD kForeignSigner = {foreign_sign, no_decrypt, no_complete};

std::string text_of(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// The relay's check of what a finished stream carried: every envelope through verify_signed;
// those that pass are copied to `passed`, and their blocks' routes peeled with `relay_keys`.
std::vector<EnvelopeVerdict> verify_envelopes(std::span<const std::uint8_t> bytes,
                                              std::vector<std::vector<std::uint8_t>>& passed,
                                              std::span<const RelayKey> relay_keys) {
  namespace stream_batch = relay_lib::schema::stream_batch;
  // An envelope that fails yields only its error and is not added to `passed`. One that passes has
  // its bytes copied, since `passed` outlives this call in read_stream, and its route is peeled
  // only if relay keys were given.
  auto verdict = [&](std::span<const std::uint8_t> envelope) {
    auto verified = relay_lib::schema::envelope::verify_signed(envelope);
    if (!verified) return EnvelopeVerdict{.error = verified.error(), .cmd = std::nullopt};
    passed.emplace_back(envelope.begin(), envelope.end());
    return EnvelopeVerdict{.error = std::nullopt,
                           .cmd = verified->envelope.has_cmd ? std::optional(verified->envelope.cmd) : std::nullopt,
                           .onion = relay_keys.empty() ? std::nullopt : peel_block_route(relay_keys, verified->block)};
  };
  // There are three outcomes: bytes that do not decode give one verdict with a "stream batch: "
  // error, bytes that are not a batch are judged whole as one envelope, and a batch gives one
  // verdict per message in batch order. A batch of 3 with a bad second message gives 3 verdicts
  // and 2 entries in `passed`.
  auto read = stream_batch::decode(bytes);
  if (!read) return {EnvelopeVerdict{.error = "stream batch: " + read.error().text(), .cmd = std::nullopt}};
  if (auto* lone = std::get_if<stream_batch::NotBatch>(&*read)) return {verdict(lone->bytes)};
  const auto& batch = std::get<stream_batch::Batch>(*read);
  std::vector<EnvelopeVerdict> out;
  for (std::size_t i = 0; i < batch.size(); ++i) out.push_back(verdict(batch.message(i)));
  return out;
}

}  // namespace

// What the constructor, the coroutines and the TLS callback share. The fields above `mutex` are
// set up before the accept loop starts and are then read without a lock. The coroutines and the
// callback hold plain pointers to this object, so the runtime has to be shut down before it goes
// away.
struct TestRelay::State {
  TestRelayOptions options;
  bssl::UniquePtr<SSL_CTX> ctx;
  std::unique_ptr<common::rt::Runtime> runtime;
  std::optional<Endpoint> endpoint;  // dropped before the runtime stops
  std::unique_ptr<UdpForwarder> front;  // a silent or late relay's address
  core::SocketAddress address;

  mutable std::mutex mutex;  // guards what follows
  std::vector<std::vector<std::string>> offers;
  std::vector<std::string> server_names;
  // Only ever grows, as do the streams in each entry, so an index stays a valid key for a
  // coroutine's whole life. A reference does not: push_back may move the elements, so it is looked
  // up again under each lock.
  std::vector<RelayConnection> connections;
  std::vector<Connection> live;  // the relay's handles, for close_all
  std::vector<std::string> failures;
  std::optional<std::uint64_t> stop_code;
  bool stopping = false;
  bool uni_credit_held = false;
  // Taken from the transport settings in the constructor and replaced when release_uni_credit is
  // given a limit.
  std::uint64_t uni_limit = 0;  // the concurrency a release restores

  // What holds reads: the whole relay, or one client identity (guarded by mutex); `holds_moved`
  // is stored after every change, for the readers waiting on them.
  bool reads_held = false;
  // Keyed by client identity. StreamHold::Read is never stored, because a missing entry already
  // means it.
  std::map<std::string, StreamHold> holds;
  // The number itself has no meaning; it only has to differ from the last one so that waiting
  // readers wake.
  common::rt::Watch<std::uint64_t> holds_moved{0};
  std::atomic<std::size_t> readers_held{0};  // stream readers waiting for a hold to let go
  // Written under the mutex but atomic, so a test can poll it without contending with the readers.
  std::atomic<std::uint64_t> longest_received{0};

  // Says how one connection's streams are to be treated. The client is looked up between the two
  // locks, so the handshake object is never called with the relay's mutex held. A connection whose
  // client is not known, or a relay without a handshake, counts as Read.
  StreamHold hold_of(const Connection& connection) const {
    {
      // No hold set (the usual case): no look-up of the connection's client.
      std::lock_guard lock(mutex);
      if (holds.empty()) return StreamHold::Read;
    }
    std::optional<std::string> client;
    if (options.handshake) client = options.handshake->client_of(connection);
    std::lock_guard lock(mutex);
    auto found = client ? holds.find(*client) : holds.end();
    return found == holds.end() ? StreamHold::Read : found->second;
  }
  // The relay-wide hold wins over any setting for one client. BlackHole counts as reading: the
  // data is still taken in, and only what follows the stream's end is left out.
  bool reading(const Connection& connection) const {
    {
      std::lock_guard lock(mutex);
      if (reads_held) return false;
    }
    return hold_of(connection) != StreamHold::Hold;
  }
  void moved_holds() { holds_moved.store(holds_moved.snapshot().first + 1); }
  std::function<void(const RelayStream&)> finished;  // guarded by mutex

  // Notes the client's whole ALPN offer and picks the configured protocol. It keeps walking after
  // a match so that the record is complete. With an empty `protocol`, or none that matches, the
  // handshake ends in a fatal alert, yet the offer and server name are still recorded.
  static int select_alpn(SSL* ssl, const std::uint8_t** out, std::uint8_t* out_len, const std::uint8_t* in,
                         unsigned in_len, void* arg) {
    auto* s = static_cast<State*>(arg);
    std::vector<std::string> offer;
    int answer = SSL_TLSEXT_ERR_ALERT_FATAL;
    // Each entry is a length byte followed by that many characters. For the six bytes 2 h 3 2 h 2,
    // i goes 0, 3, 6 and yields "h3" and "h2"; an entry whose length would run past in_len ends
    // the walk.
    for (unsigned i = 0; i < in_len && i + 1u + in[i] <= in_len; i += 1u + in[i]) {
      offer.push_back(text_of({in + i + 1, in[i]}));
      if (answer != SSL_TLSEXT_ERR_OK && !s->options.protocol.empty() && offer.back() == s->options.protocol) {
        *out = in + i + 1;
        *out_len = in[i];
        answer = SSL_TLSEXT_ERR_OK;
      }
    }
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    std::lock_guard lock(s->mutex);
    s->offers.push_back(std::move(offer));
    s->server_names.emplace_back(name != nullptr ? name : "");
    return answer;
  }

  // Records what one read gave; true while the stream goes on. (Locks are taken only in plain
  // functions, never across a suspension point of a coroutine.)
  bool record_read(std::size_t connection, std::size_t index,
                   const common::Result<std::optional<quic::runtime::Chunk>, quic::runtime::ReadError>& chunk,
                   std::vector<std::vector<std::uint8_t>>& passed, bool black_hole) {
    std::lock_guard lock(mutex);
    RelayConnection& c = connections[connection];
    RelayStream& r = c.streams[index];
    if (chunk && *chunk) {
      const auto bytes = (*chunk)->bytes.span();
      r.received += bytes.size();
      if (r.received > longest_received.load(std::memory_order_relaxed)) longest_received.store(r.received);
      // The inner min keeps the subtraction from going below zero. With 16,777,000 bytes kept and
      // a chunk of 1,000, room is 216: the first 216 bytes are stored while `received` grows by
      // the full 1,000.
      const std::size_t room = kKeptStreamBytes - std::min(kKeptStreamBytes, r.bytes.size());
      r.bytes.insert(r.bytes.end(), bytes.begin(), bytes.begin() + std::min(room, bytes.size()));
      return true;
    }
    // A successful read without a chunk is the stream's clean end. A reset leaves `fin` false and
    // notes its code; any other error leaves both unset. In all these cases the stream stops
    // counting as open.
    if (chunk) {
      r.fin = true;
      r.black_holed = black_hole;
      if (!black_hole) r.verdicts = verify_envelopes(r.bytes, passed, options.relay_keys);  // under the lock, so a stream seen ended has its verdicts
    } else if (chunk.error().kind == quic::runtime::ReadError::Kind::Reset) {
      r.reset_code = chunk.error().error_code.value();
    }
    r.ended = RelayClock::now();
    --c.open_streams;
    return false;
  }

  // Reads one stream to its end, pausing before each chunk while a hold applies. Envelopes that
  // passed go to the setup first, and the finished-stream handler is called after that, so the
  // handler sees their effects. `passed` stays empty unless the stream ended cleanly.
  asio::awaitable<void> read_stream(std::size_t connection, std::size_t index, RecvStream stream, Connection handle) {
    std::vector<std::vector<std::uint8_t>> passed;
    bool black_hole = false;
    for (bool more = true; more;) {
      for (;;) {
        // Registered before the look, so a change in between still wakes it; counted once it
        // waits, so a test can let go of readers that all wait.
        auto waiter = holds_moved.change_waiter();
        // Asked again after every wake-up, because a change may concern another client or set a
        // new hold.
        if (reading(handle)) break;
        ++readers_held;
        co_await waiter.wait();
        --readers_held;
      }
      auto chunk = co_await stream.read_chunk(std::numeric_limits<std::size_t>::max(), true);
      // Told at the stream's end, so a stream read while the hold came is black-holed too.
      if (chunk && !*chunk) black_hole = hold_of(handle) == StreamHold::BlackHole;
      more = record_read(connection, index, chunk, passed, black_hole);
    }
    // A black-holed stream stays in the record with its bytes, but it gets no verdicts and reaches
    // neither the setup nor the handler.
    if (black_hole) co_return;
    if (options.setup)
      for (const auto& envelope : passed) options.setup->handle(envelope);
    // A stream read to its end goes to the test's handler, if it set one (outside the lock).
    std::function<void(const RelayStream&)> handler;
    std::optional<RelayStream> ended;
    {
      std::lock_guard lock(mutex);
      handler = finished;
      // The record is copied under the lock, as `streams` may grow and move meanwhile. The handler
      // then runs without the lock, so it may call TestRelay methods that take the mutex. A reset
      // stream has no `fin` and is not handed on.
      if (handler && connections[connection].streams[index].fin) ended = connections[connection].streams[index];
    }
    if (ended) handler(*ended);
  }

  // Records a connection that completed its handshake; none once the relay is stopping.
  std::optional<std::size_t> record_connection(RelayConnection record, const Connection& connection) {
    std::lock_guard lock(mutex);
    // The destructor sets `stopping` and empties `live` under the same lock, so no handle can slip
    // in afterwards and outlive the runtime.
    if (stopping) return std::nullopt;
    connections.push_back(std::move(record));
    live.push_back(connection);
    return connections.size() - 1;
  }

  // Records a new stream, stopping it when the relay is told to; its index when it is to be read.
  // The connection's lock is never taken under the relay's: TLS callbacks run under the former.
  std::optional<std::size_t> record_stream(std::size_t index, const Connection& connection, const RecvStream& stream) {
    std::optional<std::uint64_t> stop;
    {
      std::lock_guard lock(mutex);
      stop = stop_code;
    }
    // The stop code is copied out first, so that the connection's lock is taken with the relay's
    // released. Waking the driver gets the stop request sent without waiting for other traffic.
    if (stop) {
      auto& cs = connection.state();
      std::lock_guard state_lock(cs.mutex);
      (void)cs.inner.core->recv_stream(stream.id()).stop(core::VarInt::from_u64_checked(*stop));
      cs.wake_driver();
    }
    std::lock_guard lock(mutex);
    RelayConnection& c = connections[index];
    RelayStream r;
    r.id = stream.id().value;
    r.opened = RelayClock::now();
    // A stopped stream is recorded as opened and ended at the same moment and never enters
    // open_streams, so it does not raise the peak either.
    if (stop) {
      r.stopped_with = stop;
      r.ended = r.opened;
      c.streams.push_back(std::move(r));
      return std::nullopt;
    }
    ++c.open_streams;
    c.peak_open_streams = std::max(c.peak_open_streams, c.open_streams);
    c.streams.push_back(std::move(r));
    return c.streams.size() - 1;
  }

  // The client may open `concurrency` unidirectional streams at once from now on; the slots that
  // are free under it are granted at once (MAX_STREAMS), none while it is 0.
  static void set_uni_concurrency(const Connection& connection, std::uint64_t concurrency) {
    auto& cs = connection.state();
    std::lock_guard state_lock(cs.mutex);
    auto& table = cs.inner.core->streams;
    const std::size_t d = core::streams::dir_index(core::Dir::Uni);
    table.remote_concurrency[d] = concurrency;
    // Slots already granted cannot be taken back, so lowering the value only stops new grants.
    // With 30 in use, a concurrency of 100 frees 70 and one of 20 frees none; the comparison keeps
    // the unsigned subtraction from wrapping.
    const std::uint64_t free = concurrency > table.remote_in_use[d] ? concurrency - table.remote_in_use[d] : 0;
    for (std::uint64_t k = 0; k < free; ++k) {
      // New stream numbers continue from the current limit: with a limit of 40 and 70 free slots,
      // they are 40 to 109. The limit is raised only after the loop, since the loop counts from
      // it.
      table.add_stream_slots(true, core::StreamId::make(core::Side::Client, core::Dir::Uni, table.local_limit[d] + k));
    }
    table.remote_in_use[d] += free;
    table.local_limit[d] += free;
    if (free > 0) cs.inner.core->space(core::SpaceId::Data).pending.max_streams_for(core::Dir::Uni) = true;
    cs.wake_driver();
  }

  void record_close(std::size_t index, const core::ConnectionError& error) {
    std::lock_guard lock(mutex);
    RelayConnection& c = connections[index];
    c.closed = error.text();
    // Only a close by the peer's application carries a code and reason to keep; a timeout or
    // transport error leaves just the text in `closed`.
    if (const auto* close = std::get_if<core::frame::ApplicationClose>(&error.payload)) {
      c.close_code = close->error_code.value();
      c.close_reason = text_of(close->reason.span());
    }
  }

  bool uni_credit_held_now() const {
    std::lock_guard lock(mutex);
    return uni_credit_held;
  }

  void record_failure(const core::ConnectionError& error) {
    std::lock_guard lock(mutex);
    failures.push_back(error.text());
  }

  // Follows one connection from handshake to close. It is recorded before any stream is accepted,
  // because the stream records hang on its index. A failed handshake appears only among the
  // failures.
  asio::awaitable<void> serve(quic::runtime::Connecting connecting) {
    auto established = co_await connecting.established();
    if (!established) {
      record_failure(established.error());
      co_return;
    }
    Connection connection = std::move(*established);
    RelayConnection record;
    record.remote = connection.remote_address();
    if (auto data = connection.handshake_data()) {
      if (data->protocol) record.protocol = text_of(*data->protocol);
      record.server_name = data->server_name;
    }
    {
      // The peer's parameters live in the connection's core, which its driver also uses, so they
      // are copied under the connection's own lock.
      std::lock_guard state_lock(connection.state().mutex);
      record.client_params = connection.state().inner.core->peer_params;
    }
    const auto& label = options.exporter_label;
    (void)connection.export_keying_material(record.exporter,
                                            {reinterpret_cast<const std::uint8_t*>(label.data()), label.size()}, {});
    const auto index = record_connection(std::move(record), connection);
    if (!index) co_return;
    // The connection is already in `live`, so a hold set after this check still reaches it through
    // hold_uni_credit. Credit granted in the handshake remains usable.
    if (uni_credit_held_now()) set_uni_concurrency(connection, 0);
    if (options.handshake) asio::co_spawn(runtime->executor(), options.handshake->serve(connection, runtime->executor()), asio::detached);
    // The connection's streams are read and handed on one at a time, on a strand of their own,
    // in the order their data came in, as a relay forwards one connection's datagrams: two
    // workers taking one connection's streams at once let a stream that ended first be handed on
    // behind later ones when its worker was held up. Other connections go on beside it.
    // (On one thread the executor itself runs them one at a time.)
    const asio::any_io_executor strand =
        options.threads > 1 ? asio::any_io_executor(asio::make_strand(runtime->executor())) : runtime->executor();
    for (;;) {
      // Fails once the connection is closed, which makes this the one place where the close is
      // recorded.
      auto stream = co_await connection.accept_uni();
      if (!stream) {
        record_close(*index, stream.error());
        co_return;
      }
      // A stopped stream's handle goes at once; the stream is already stopped.
      if (auto at = record_stream(*index, connection, *stream)) {
        asio::co_spawn(strand, read_stream(*index, *at, std::move(*stream), connection), asio::detached);
      }
    }
  }

  // Takes its own endpoint handle and runs until accept yields nothing more. Each connection is
  // served in a coroutine of its own, so a slow handshake does not delay the next.
  asio::awaitable<void> accept_loop(Endpoint server) {
    for (;;) {
      auto connecting = co_await server.accept(options.transport);
      if (!connecting) co_return;
      // An exception that leaves serve is turned into an entry in `failures`, where a test can
      // find it, instead of being lost with the coroutine.
      asio::co_spawn(runtime->executor(), serve(std::move(*connecting)), [this](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          std::lock_guard lock(mutex);
          failures.push_back(std::string("serving a connection failed: ") + x.what());
        }
      });
    }
  }
};

TestRelay::TestRelay(TestRelayOptions options) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.options = std::move(options);
  auto ip = core::IpAddress::parse(s.options.bind);
  if (!ip) throw std::invalid_argument("test relay: not an address: " + s.options.bind);

  // QUIC requires TLS 1.3, so both version bounds are pinned to it.
  s.ctx.reset(SSL_CTX_new(TLS_method()));
  SSL_CTX_set_min_proto_version(s.ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(s.ctx.get(), TLS1_3_VERSION);
  auto key = new_p256_key();
  constexpr long kDay = 86'400;
  bssl::UniquePtr<X509> cert;
  // Validity is given in seconds from now: usually from 60 seconds ago to 86,400 ahead, which
  // tolerates small clock differences. The expired one runs from 172,800 to 86,400 seconds ago.
  switch (s.options.certificate) {
    case RelayCertificate::SelfSigned:
    case RelayCertificate::ForeignSigner: cert = certificate(key.get(), "relay", -60, kDay); break;
    case RelayCertificate::Expired: cert = certificate(key.get(), "relay", -2 * kDay, -kDay); break;
    case RelayCertificate::WrongName: cert = certificate(key.get(), "wrong-name.example", -60, kDay); break;
  }
  SSL_CTX_use_certificate(s.ctx.get(), cert.get());
  // Signing goes through kForeignSigner instead of the certificate's key. The algorithm list is
  // cut to ECDSA with P-256 and SHA-256, the one that fits the foreign key.
  if (s.options.certificate == RelayCertificate::ForeignSigner) {
    static constexpr std::uint16_t kEcdsa[] = {SSL_SIGN_ECDSA_SECP256R1_SHA256};
    SSL_CTX_set_signing_algorithm_prefs(s.ctx.get(), kEcdsa, 1);
    SSL_CTX_set_private_key_method(s.ctx.get(), &kForeignSigner);
  } else {
    SSL_CTX_use_PrivateKey(s.ctx.get(), key.get());
  }
  SSL_CTX_set_alpn_select_cb(s.ctx.get(), State::select_alpn, &s);

  if (s.options.uni_stream_limit || s.options.stream_window) {
    // Works on a copy, because the caller's transport settings are shared and may serve other
    // relays too.
    auto transport = std::make_shared<core::TransportConfig>(s.options.transport ? *s.options.transport
                                                                                 : core::TransportConfig::defaults());
    if (s.options.uni_stream_limit) {
      transport->max_concurrent_uni_streams = core::VarInt::from_u64_checked(*s.options.uni_stream_limit);
    }
    if (s.options.stream_window) {
      transport->stream_receive_window = core::VarInt::from_u64_checked(*s.options.stream_window);
    }
    s.options.transport = std::move(transport);
  }
  // Read after the overrides above, so that a release restores the limit this relay really uses.
  s.uni_limit = s.options.transport ? s.options.transport->max_concurrent_uni_streams.value()
                                    : core::TransportConfig::defaults().max_concurrent_uni_streams.value();
  s.uni_credit_held = s.options.hold_uni_credit;
  s.reads_held = s.options.hold_reads;

  auto server = std::make_shared<core::ServerConfig>();
  server->crypto = core::crypto::QuicServerConfig::make(s.ctx.get());
  server->max_incoming = 64;
  server->incoming_buffer_size = 1 << 20;
  server->incoming_buffer_size_total = 1 << 24;

  // One thread runs as a shard (a loop made for one thread, as a host runs its connections): its
  // races and hand-ons need no strand and its wake-ups run in the pass that caused them.
  const std::size_t threads = std::max<std::size_t>(1, s.options.threads);
  s.runtime = std::move(common::rt::Runtime::create(threads == 1 ? common::rt::Runtime::Options{.name = "test-relay", .shards = 1}
                                                                 : common::rt::Runtime::Options{.name = "test-relay", .worker_threads = threads})
                            .value());
  // Port 0 lets the system choose a free port, so relays can run side by side; the chosen one is
  // read back from the endpoint below.
  const core::SocketAddress at{*ip, 0, 0, 0};
  common::UniqueFd fd(::socket(ip->is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!ip->is_v4()) {
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  // A socket that could not be made skips this check and is reported by the bind check below.
  if (const auto bytes = s.options.receive_buffer_bytes;
      bytes && fd && ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &*bytes, sizeof *bytes) != 0)
    throw std::runtime_error("test relay: cannot set the receive buffer");
  sockaddr_storage storage{};
  const socklen_t length = quic::udp::imp::to_sockaddr(at, storage);
  if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    throw std::runtime_error("test relay: cannot bind " + s.options.bind);
  }
  auto adapter = std::make_shared<quic::runtime::runtime::RuntimeAdapter>(s.runtime->executor());
  auto endpoint = Endpoint::create(core::EndpointConfig::defaults(), std::move(server), std::move(fd), adapter);
  if (!endpoint) throw std::runtime_error("test relay: " + endpoint.error().text());
  s.address = endpoint->local_addr().value();
  // From here on, clients are told the forwarder's address. When silent, their datagrams still
  // reach the relay and only the answers are dropped. The drop is set before the address is handed
  // out, so no early answer gets through.
  if (s.options.silent || s.options.answer_after) {
    s.front = std::make_unique<UdpForwarder>(
        s.address, ForwarderOptions{.bind = *ip, .hold_after_first_initial = s.options.answer_after});
    s.front->drop_to_client(s.options.silent);
    s.address = s.front->address();
  }
  s.endpoint.emplace(*endpoint);
  // Started last: the coroutine uses the state at once, possibly on another thread.
  asio::co_spawn(s.runtime->executor(), s.accept_loop(std::move(*endpoint)), asio::detached);
}

// The order matters. Connections are closed while the runtime can still send the closes, and the
// handles and endpoint go before the runtime they depend on. Shutdown is given up to 3 seconds.
// The forwarder goes last, so it carries traffic until the relay is gone.
TestRelay::~TestRelay() {
  close_all(0, "test relay stopped");
  std::vector<Connection> live;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    live.swap(state_->live);
  }
  // The handles are dropped outside the relay's mutex, which keeps to the rule that no connection
  // lock is taken under it.
  live.clear();
  state_->endpoint.reset();
  state_->runtime->shutdown(std::chrono::seconds(3));
  state_->runtime.reset();
  state_->front.reset();
}

core::SocketAddress TestRelay::address() const { return state_->address; }

std::vector<std::vector<std::string>> TestRelay::alpn_offers() const {
  std::lock_guard lock(state_->mutex);
  return state_->offers;
}

std::vector<RelayConnection> TestRelay::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

// Covers only connections still open, so the result can be shorter than connections() and its
// positions need not match. The handles are copied first and queried without the relay's mutex.
std::vector<quic::core::ConnectionStats> TestRelay::transport_stats() const {
  std::vector<Connection> live;
  {
    std::lock_guard lock(state_->mutex);
    live = state_->live;
  }
  std::vector<quic::core::ConnectionStats> stats;
  for (const auto& c : live)
    if (!c.close_reason()) stats.push_back(c.stats());
  return stats;
}

std::vector<std::string> TestRelay::server_names() const {
  std::lock_guard lock(state_->mutex);
  return state_->server_names;
}

// Arrival times are noted only by the forwarder, so without `silent` or `answer_after` the list is
// empty however many clients came.
std::vector<RelayClock::time_point> TestRelay::initials() const {
  return state_->front ? state_->front->initials() : std::vector<RelayClock::time_point>{};
}

std::vector<std::string> TestRelay::handshake_failures() const {
  std::lock_guard lock(state_->mutex);
  return state_->failures;
}

// Applies to streams accepted from now on; those already being read go on. An empty code turns the
// stopping off again.
void TestRelay::stop_new_streams(std::optional<std::uint64_t> code) {
  std::lock_guard lock(state_->mutex);
  state_->stop_code = code;
}

void TestRelay::close_all(std::uint64_t code, std::string_view reason) {
  std::vector<Connection> live;
  {
    std::lock_guard lock(state_->mutex);
    live = state_->live;
  }
  for (auto& c : live) c.close(code, {reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()});
}

// Lifting this hold leaves holds on single clients in force. A reader already waiting for data
// still takes in that one chunk before it sees the hold. The change is announced only after it is
// made, or a woken reader could find the old value and sleep on.
void TestRelay::hold_reads(bool held) {
  {
    std::lock_guard lock(state_->mutex);
    state_->reads_held = held;
  }
  state_->moved_holds();
}

void TestRelay::hold_streams_of(const std::string& identity, StreamHold how) {
  {
    std::lock_guard lock(state_->mutex);
    // Erasing instead of storing Read lets hold_of take its short way out once no client is held.
    if (how == StreamHold::Read) {
      state_->holds.erase(identity);
    } else {
      state_->holds[identity] = how;
    }
  }
  state_->moved_holds();
}

std::size_t TestRelay::readers_held() const { return state_->readers_held.load(); }

std::uint64_t TestRelay::longest_stream_received() const { return state_->longest_received.load(); }

// Replaces the previous handler, and an empty one turns it off. It runs on the relay's runtime
// threads; with more than one, calls for different connections may overlap, so the handler must
// guard what it shares.
void TestRelay::on_finished_stream(std::function<void(const RelayStream&)> handler) {
  std::lock_guard lock(state_->mutex);
  state_->finished = std::move(handler);
}

void TestRelay::hold_uni_credit() {
  std::vector<Connection> live;
  {
    std::lock_guard lock(state_->mutex);
    // The flag is set and the handles are copied under one lock, so a connection is either in this
    // copy or recorded later, when serve sees the flag.
    state_->uni_credit_held = true;
    live = state_->live;
  }
  for (auto& c : live) State::set_uni_concurrency(c, 0);
}

// A given limit also becomes the one later releases restore: after a release with 5, a hold and a
// release without a limit allow 5 again.
void TestRelay::release_uni_credit(std::optional<std::uint64_t> limit) {
  std::vector<Connection> live;
  std::uint64_t concurrency = 0;
  {
    std::lock_guard lock(state_->mutex);
    state_->uni_credit_held = false;
    if (limit) state_->uni_limit = *limit;
    concurrency = state_->uni_limit;
    live = state_->live;
  }
  for (auto& c : live) State::set_uni_concurrency(c, concurrency);
}

// The condition is tried before the clock, so one that already holds succeeds even with a limit of
// 0, and it gets a last look after the final sleep. It runs on the caller's thread without the
// relay's lock.
bool TestRelay::wait(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// ---- UdpForwarder ----------------------------------------------------------------------------

namespace {

// Returns a raw descriptor that the caller owns; ~UdpForwarder closes both of its own.
int bound_udp(const core::SocketAddress& at) {
  int fd = ::socket(at.ip.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage storage{};
  const socklen_t length = quic::udp::imp::to_sockaddr(at, storage);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    throw std::runtime_error("udp forwarder: cannot bind " + at.to_string());
  }
  return fd;
}

// A QUIC version 1 long header of type Initial (a coalesced datagram starts with its Initial).
bool is_initial(std::span<const std::uint8_t> datagram) {
  // The mask ignores the low four bits, which vary between packets: 0xC3 gives 0xC0 and passes, a
  // Handshake packet's 0xE3 gives 0xE0 and does not. A version of zero marks Version Negotiation,
  // which has no packet type.
  return datagram.size() >= 5 && (datagram[0] & 0xF0) == 0xC0 &&
         (datagram[1] | datagram[2] | datagram[3] | datagram[4]) != 0;
}

}  // namespace

UdpForwarder::UdpForwarder(const core::SocketAddress& target, ForwarderOptions options)
    : hold_(options.hold_after_first_initial) {
  const core::SocketAddress loopback = target.ip.is_v4() ? core::SocketAddress::v4({127, 0, 0, 1}, 0)
                                                         : core::SocketAddress{*core::IpAddress::parse("::1"), 0, 0, 0};
  const core::SocketAddress local = options.bind ? core::SocketAddress{*options.bind, 0, 0, 0} : loopback;
  client_side_ = bound_udp(local);
  relay_side_ = bound_udp(loopback);
  sockaddr_storage storage{};
  const socklen_t length = quic::udp::imp::to_sockaddr(target, storage);
  // Connecting the socket lets plain send and recv be used, and the kernel then delivers only
  // datagrams that come from the relay.
  if (::connect(relay_side_, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    throw std::runtime_error("udp forwarder: cannot reach " + target.to_string());
  }
  address_ = quic::udp::imp::local_address(client_side_).value();
  // The thread starts last, once both descriptors and the address are in place.
  thread_ = std::thread([this] { run(); });
}

UdpForwarder::~UdpForwarder() {
  // The thread notices the flag after at most one poll timeout, about 20 ms. The descriptors are
  // closed only after the join, because run still uses them until then.
  stop_ = true;
  thread_.join();
  ::close(client_side_);
  ::close(relay_side_);
}

std::vector<RelayClock::time_point> UdpForwarder::initials() const {
  std::lock_guard lock(mutex_);
  return initials_;
}

// Initials are noted even when the datagram is then dropped, and dropping comes before holding.
// The first Initial alone fixes the release time, so retransmissions do not push it back. With a
// hold of 50 ms and an Initial at 100, a datagram at 120 is kept and one at 160 goes straight
// through.
void UdpForwarder::from_client(std::span<const std::uint8_t> datagram) {
  const auto now = RelayClock::now();
  if (is_initial(datagram)) {
    // The lock is for `initials_`, which tests read from other threads; the held datagrams and the
    // release time belong to the forwarder's thread.
    std::lock_guard lock(mutex_);
    initials_.push_back(now);
    if (hold_ && !release_at_) release_at_ = now + *hold_;
  }
  if (drop_to_relay_) {
    ++dropped_;
  } else if (hold_ && (!release_at_ || now < *release_at_)) {
    held_.emplace_back(datagram.begin(), datagram.end());
  } else {
    (void)::send(relay_side_, datagram.data(), datagram.size(), 0);
  }
}

// Sends the held datagrams in the order they arrived. Called on every pass of run, it does nothing
// until the release time has come.
void UdpForwarder::release_held() {
  if (held_.empty() || !release_at_ || RelayClock::now() < *release_at_) return;
  for (const auto& d : held_) (void)::send(relay_side_, d.data(), d.size(), 0);
  held_.clear();
}

void UdpForwarder::run() {
  // Large enough for any UDP datagram, so none is cut short.
  std::vector<std::uint8_t> buffer(65'536);
  sockaddr_storage client{};
  socklen_t client_length = 0;
  while (!stop_) {
    release_held();
    pollfd fds[2] = {{client_side_, POLLIN, 0}, {relay_side_, POLLIN, 0}};
    // While datagrams are held the wait is 2 ms instead of 20, so that they leave close to their
    // release time. A timeout or interrupted call goes back to the top, where that time is
    // checked.
    if (::poll(fds, 2, held_.empty() ? 20 : 2) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      sockaddr_storage from{};
      socklen_t from_length = sizeof from;
      const ssize_t n = ::recvfrom(client_side_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                                   &from_length);
      if (n >= 0) {
        // The first sender is remembered as the client and gets all answers, so one forwarder
        // serves one client address.
        if (client_length == 0) {
          client = from;
          client_length = from_length;
        }
        from_client({buffer.data(), static_cast<std::size_t>(n)});
      }
    }
    if (fds[1].revents & POLLIN) {
      const ssize_t n = ::recv(relay_side_, buffer.data(), buffer.size(), 0);
      // An answer can be passed back only once a client is known; before that it is discarded
      // without being counted as dropped.
      if (n >= 0 && client_length != 0) {
        if (drop_to_client_) {
          ++dropped_;
        } else {
          (void)::sendto(client_side_, buffer.data(), static_cast<std::size_t>(n), 0,
                         reinterpret_cast<const sockaddr*>(&client), client_length);
        }
      }
    }
  }
}

}  // namespace support
