// A client and a server connection in memory: each behind a sans-I/O endpoint (which routes
// their datagrams and issues their connection IDs), with real BoringSSL sessions on both sides,
// joined by a link with a fixed one-way delay and optional seeded loss, reordering and
// duplication, on a simulated clock. The pair plays the runtime: it moves datagrams, answers the
// connections' endpoint events, runs their timers and collects their application events; the
// server side accepts the client's first Initial as a server runtime would.
//
//   quic_test::Pair pair;
//   ASSERT_TRUE(pair.handshake());
//   pair.run_until([&] { return done(); }, 10s);
#pragma once

#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "quic/core/connection/connection.h"
#include "quic/core/connection/fixture.h"
#include "quic/core/connection/initial_packet.h"
#include "quic/core/connection/packet_builder.h"
#include "quic/core/crypto/tls_peer.h"
#include "quic/core/endpoint.h"

namespace quic_test {

using namespace std::chrono_literals;

// What the link does to datagrams, each drawn independently from the pair's seed.
struct LinkFaults {
  double loss = 0;       // dropped
  double reorder = 0;    // held back by up to 4 extra delays
  double duplicate = 0;  // delivered twice
};

struct PairOptions {
  core::TransportConfig client_transport = core::TransportConfig::defaults();
  core::TransportConfig server_transport = core::TransportConfig::defaults();
  LinkFaults faults;
  std::uint64_t seed = 1;
  core::Duration delay = 10ms;  // one way
  std::size_t max_datagrams = 10;
  // Changes the server's transport parameters before its session starts.
  std::function<void(core::TransportParameters&)> server_params;
};

// Server sessions from one TLS context (TLS 1.3, a fresh self-signed certificate, the test protocol).
class ServerTls {
 public:
  std::unique_ptr<core::crypto::TlsSession> start(const core::TransportParameters& params) const {
    SSL* ssl = SSL_new(ctx_.get());
    SSL_set_accept_state(ssl);
    auto session = std::make_unique<core::crypto::TlsSession>(ssl, core::Side::Server, core::crypto::Family::V1,
                                                              core::crypto::Suite::initial());
    std::vector<std::uint8_t> encoded;
    core::transport_parameters::write(params, encoded);
    SSL_set_quic_transport_params(ssl, encoded.data(), encoded.size());
    return session;
  }

 private:
  bssl::UniquePtr<SSL_CTX> ctx_ = server_context();
};

class Pair {
  // First, so that the endpoints below are made from them.
  PairOptions options_;
  std::shared_ptr<const core::EndpointConfig> endpoint_config_ =
      std::make_shared<const core::EndpointConfig>(core::EndpointConfig::defaults());

 public:
  explicit Pair(PairOptions options = {})
      : options_(std::move(options)),
        client_endpoint(endpoint_config_, nullptr, true, seed_of(static_cast<std::uint8_t>(10 + options_.seed))),
        server_config(make_server_config()),
        server_endpoint(endpoint_config_, server_config, true, seed_of(static_cast<std::uint8_t>(20 + options_.seed))) {
    client_tls_ = *core::crypto::QuicClientConfig::make(client_ctx_.get());
    core::ClientConfig config = core::ClientConfig::make(client_tls_);
    config.transport = std::make_shared<const core::TransportConfig>(options_.client_transport);
    auto started = client_endpoint.connect(now, config, server_address, "relay.test", core::make_connection);
    EXPECT_TRUE(started);
    client_slot = started->first;
    client = std::move(started->second);
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;

  core::Instant now{};
  core::SocketAddress client_address = core::SocketAddress::v4({10, 0, 0, 1}, 50000);
  const core::SocketAddress server_address = core::SocketAddress::v4({10, 0, 0, 2}, 4433);
  core::Endpoint client_endpoint;
  std::shared_ptr<core::ServerConfig> server_config;
  core::Endpoint server_endpoint;
  std::unique_ptr<core::Connection> client;
  core::ConnectionSlot client_slot;
  std::unique_ptr<core::Connection> server;  // once the client's first Initial arrived
  core::ConnectionSlot server_slot;
  std::vector<core::Event> client_events, server_events;
  // Sees every datagram before the link takes it; false drops it.
  std::function<bool(bool to_server, std::vector<std::uint8_t>& datagram)> tamper;
  // Datagrams the endpoints answered by themselves (stateless resets, version negotiation).
  std::size_t endpoint_responses = 0;
  LinkFaults& faults() { return options_.faults; }

  bool established() const {
    return client->state.is_established() && server && server->state.is_established();
  }
  bool handshake(core::Duration limit = 5s) {
    return run_until([&] { return established(); }, limit);
  }

  // Runs until `done` holds or `limit` of simulated time has passed; whether `done` held.
  template <typename Done>
  bool run_until(Done done, core::Duration limit) {
    const core::Instant end = now + limit;
    for (;;) {
      exchange();
      if (done()) return true;
      exchange();  // what `done` may have written
      auto next = next_event();
      if (!next || *next > end) return false;
      now = std::max(now, *next);
      run_timers();
    }
  }

  // A packet of `space` that `sender` seals with its own keys and numbers, carrying `frames`
  // (an Initial padded to 1,200 bytes); it is not recorded as sent.
  std::vector<std::uint8_t> seal(core::Connection& sender, core::SpaceId space, std::span<const std::uint8_t> frames) {
    std::vector<std::uint8_t> buffer;
    auto b = core::PacketBuilder::make(now, space, sender.rem_cids.active(), buffer, 1500, 0, true, sender);
    EXPECT_TRUE(b);
    if (!b) return buffer;
    buffer.insert(buffer.end(), frames.begin(), frames.end());
    if (space == core::SpaceId::Initial) b->pad_datagram_to(1200);
    std::move(*b).finish(sender, buffer);
    return buffer;
  }
  // Hands `datagram` straight to `receiver` (past its endpoint), as if from `from`.
  void receive(core::Connection& receiver, const core::SocketAddress& from, std::span<const std::uint8_t> datagram) {
    auto parsed = core::PartialDecode::parse(core::Bytes::copy_of(datagram), 8, std::array<std::uint32_t, 1>{1}, true);
    if (!parsed) return;
    receiver.handle_event(core::ConnectionInput{core::ConnectionInput::Datagram{
        core::RoutedDatagram{now, from, std::nullopt, std::move(parsed->decode), std::move(parsed->rest)}}});
  }

  // One datagram into the link, as if `to_server`'s peer had sent it now.
  void inject(bool to_server, std::vector<std::uint8_t> datagram) { enqueue(to_server, std::move(datagram), true); }

  // Both connections transmit, and everything due by now is delivered, until nothing moves.
  void exchange() {
    for (int round = 0; round < 1000; ++round) {
      bool moved = transmit(*client, false);
      if (server) moved = transmit(*server, true) || moved;
      moved = deliver_due() || moved;
      moved = serve_endpoint_events() || moved;
      collect_events();
      if (!moved) return;
    }
  }

 private:
  struct InFlight {
    core::Instant at;
    std::uint64_t order = 0;
    bool to_server = false;
    core::SocketAddress from;
    std::vector<std::uint8_t> bytes;
  };

  static std::shared_ptr<core::ServerConfig> make_server_config() {
    auto server = std::make_shared<core::ServerConfig>();
    server->crypto = std::make_shared<V1ServerCrypto>();
    server->max_incoming = 16;
    server->incoming_buffer_size = 1 << 16;
    server->incoming_buffer_size_total = 1 << 20;
    server->token_key = std::make_shared<core::HkdfTokenKey>(std::vector<std::uint8_t>(32, 7));
    server->retry_token_lifetime = 15s;
    return server;
  }

  std::optional<core::Instant> next_event() const {
    std::optional<core::Instant> next;
    auto take = [&](std::optional<core::Instant> t) {
      if (t && (!next || *t < *next)) next = t;
    };
    if (!link_.empty()) take(link_.front().at);
    take(client->next_deadline());
    if (server) take(server->next_deadline());
    return next;
  }

  void run_timers() {
    if (auto t = client->next_deadline(); t && *t <= now) client->handle_timeout(now);
    if (server) {
      if (auto t = server->next_deadline(); t && *t <= now) server->handle_timeout(now);
    }
  }

  bool transmit(core::Connection& conn, bool from_server) {
    bool any = false;
    for (int i = 0; i < 100; ++i) {
      std::vector<std::uint8_t> buffer;
      auto t = conn.poll_transmit(now, options_.max_datagrams, buffer);
      if (!t) break;
      any = true;
      const std::size_t segment = t->segment_size.value_or(t->size);
      for (std::size_t at = 0; at < t->size; at += segment) {
        const std::size_t end = std::min(t->size, at + segment);
        enqueue(!from_server, std::vector<std::uint8_t>(buffer.begin() + static_cast<std::ptrdiff_t>(at),
                                                        buffer.begin() + static_cast<std::ptrdiff_t>(end)),
                false);
      }
    }
    return any;
  }

  void enqueue(bool to_server, std::vector<std::uint8_t> bytes, bool exact) {
    if (!exact && tamper && !tamper(to_server, bytes)) return;
    std::uniform_real_distribution<double> u(0, 1);
    const LinkFaults& f = options_.faults;
    if (!exact && u(rng_) < f.loss) return;
    const int copies = !exact && u(rng_) < f.duplicate ? 2 : 1;
    for (int c = 0; c < copies; ++c) {
      core::Duration delay = options_.delay;
      if (!exact && u(rng_) < f.reorder) delay += options_.delay * std::uniform_int_distribution<int>(1, 4)(rng_);
      InFlight d{now + delay, order_++, to_server, to_server ? client_address : server_address, bytes};
      auto at = std::upper_bound(link_.begin(), link_.end(), d, [](const InFlight& a, const InFlight& b) {
        return a.at < b.at || (a.at == b.at && a.order < b.order);
      });
      link_.insert(at, std::move(d));
    }
  }

  bool deliver_due() {
    bool any = false;
    while (!link_.empty() && link_.front().at <= now) {
      InFlight d = std::move(link_.front());
      link_.erase(link_.begin());
      any = true;
      deliver(std::move(d));
    }
    return any;
  }

  void deliver(InFlight d) {
    core::Endpoint& endpoint = d.to_server ? server_endpoint : client_endpoint;
    std::vector<std::uint8_t> response;
    auto outcome = endpoint.handle(now, d.from, std::nullopt, std::nullopt, core::Bytes::copy_of(d.bytes), response);
    if (!outcome) return;
    if (auto* input = std::get_if<core::DatagramOutcome::ConnectionInput>(&outcome->kind)) {
      core::Connection* conn = d.to_server ? server.get() : client.get();
      if (conn != nullptr) conn->handle_event(std::move(input->input));
      return;
    }
    if (auto* response_out = std::get_if<core::DatagramOutcome::Response>(&outcome->kind)) {
      ++endpoint_responses;
      response.resize(response_out->transmit.size);
      enqueue(!d.to_server, std::move(response), false);
      return;
    }
    accept(std::move(std::get<core::DatagramOutcome::NewConnection>(outcome->kind).incoming), d);
  }

  // The server runtime's accept: the attempt becomes a connection over a fresh server session,
  // which reads the datagram that started it. Later Initials to the same first destination ID
  // (the client repeating its first flight) reach that connection.
  void accept(core::Incoming incoming, const InFlight& d) {
    const core::Header::Initial header = incoming.packet().header;
    const core::InitialTokenCheck check = incoming.token_check();
    const core::AddressPair addresses = incoming.addresses();
    server_endpoint.ignore(std::move(incoming));
    if (server) {
      if (header.dst_cid == server_initial_dst_) route_to_server(d);
      return;
    }
    const core::ConnectionId local = server_cids_.generate_cid();
    auto params = core::TransportParameters::make(options_.server_transport, *endpoint_config_, 8, local, true);
    params.original_destination_connection_id = check.orig_dst_cid;
    params.retry_source_connection_id = check.retry_src_cid;
    params.stateless_reset_token = core::ResetToken::make(*endpoint_config_->reset_key, local);
    if (options_.server_params) options_.server_params(params);
    server_initial_dst_ = header.dst_cid;
    server_slot = server_endpoint.next_slot();
    server = server_endpoint.add_connection(
        server_slot, header.version, header.dst_cid, local, header.src_cid, addresses, now, server_tls_.start(params),
        std::make_shared<const core::TransportConfig>(options_.server_transport),
        core::ServerSide{server_config, std::nullopt, check.validated}, core::make_connection);
    // After a Retry every Initial of the client must carry the token it was given.
    if (check.retry_src_cid) {
      std::get<core::State::Handshake>(server->state.kind).state.expected_token = core::Bytes::copy_of(header.token.span());
    }
    route_to_server(d);
  }

  void route_to_server(const InFlight& d) { receive(*server, d.from, d.bytes); }

  bool serve_endpoint_events() {
    bool any = false;
    auto serve = [&](core::Connection& conn, core::Endpoint& endpoint, core::ConnectionSlot slot) {
      while (auto e = conn.next_endpoint_event()) {
        any = true;
        if (auto input = endpoint.handle_event(slot, *e)) conn.handle_event(std::move(*input));
      }
    };
    serve(*client, client_endpoint, client_slot);
    if (server) serve(*server, server_endpoint, server_slot);
    return any;
  }

  void collect_events() {
    while (auto e = client->poll()) client_events.push_back(std::move(*e));
    if (server) {
      while (auto e = server->poll()) server_events.push_back(std::move(*e));
    }
  }

  std::mt19937_64 rng_{options_.seed};
  bssl::UniquePtr<SSL_CTX> client_ctx_ = client_context(accept_any);
  std::shared_ptr<const core::crypto::QuicClientConfig> client_tls_;
  ServerTls server_tls_;
  core::RandomCidGenerator server_cids_{8};
  core::ConnectionId server_initial_dst_;
  std::vector<InFlight> link_;
  std::uint64_t order_ = 0;
};

// Whether `events` hold an event of kind `E`.
template <typename E>
bool has_event(const std::vector<core::Event>& events) {
  return std::any_of(events.begin(), events.end(), [](const core::Event& e) { return std::holds_alternative<E>(e.kind); });
}

// The terminal error among `events`, if the connection was lost.
inline const core::ConnectionError* lost_reason(const std::vector<core::Event>& events) {
  for (const auto& e : events) {
    if (const auto* lost = std::get_if<core::Event::ConnectionLost>(&e.kind)) return &lost->reason;
  }
  return nullptr;
}

}  // namespace quic_test
