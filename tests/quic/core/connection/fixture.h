// Connections for the tests of the connection record's operations: a client connection over a
// real TLS session (its Initial keys come from the session), optionally taken through a TLS
// handshake with an in-process BoringSSL server so that it holds Handshake and 1-RTT keys; the
// peer's view of the keys, to open what the connection seals; and a log capture.
//
//   quic_test::Established c(now);
//   auto b = PacketBuilder::make(now, SpaceId::Data, c.dst, buf, 1200, 0, true, *c.connection);
//   auto opened = c.peer.open(buf);
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/log.h"
#include "quic/core/connection/connection.h"
#include "quic/core/connection/packet_builder.h"
#include "quic/core/crypto/protection.h"
#include "quic/core/crypto/tls_peer.h"
#include "quic/core/crypto/tls_session.h"
#include "quic/core/crypto/version.h"
#include "quic/core/frame.h"

namespace quic_test {

namespace core = quic::core;

// Installs a filter and collects every event it lets through while it lives.
class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "trace") {
    common::log::install(*common::log::Filter::parse(filter), {sink_});
  }
  ~LogCapture() { common::log::install(*common::log::Filter::parse("off"), {}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool contains(std::string_view message) const { return sink_->contains(message); }
  std::size_t count(std::string_view message) const {
    std::size_t n = 0;
    for (const auto& r : sink_->records()) n += r.message == message ? 1 : 0;
    return n;
  }
  void clear() { sink_->clear(); }

 private:
  std::shared_ptr<common::log::CaptureSink> sink_ = std::make_shared<common::log::CaptureSink>();
};

// A controller that only counts what it is told: a fixed window, no pacing hint.
struct RecordingController final : core::congestion::Controller {
  struct Calls {
    std::vector<std::pair<std::uint64_t, std::uint16_t>> sent;  // packet number, size
    std::vector<std::uint16_t> mtu_updates;
    // Losses, congestion signals and removals from flight, in order: "lost 3",
    // "congestion pn=5 bytes=2400 persistent=0 ecn=0", "removed 7".
    std::vector<std::string> recovery;
    bool losses_undoable = false;  // the answer to on_packet_lost
  };
  explicit RecordingController(std::shared_ptr<Calls> calls) : calls(std::move(calls)) {}
  std::shared_ptr<Calls> calls;

  core::congestion::PacingHint pacing_hint() const override { return {core::congestion::PacingHint::None{}}; }
  void on_app_limited_since(core::Instant) override {}
  void on_path_reset(core::Instant) override {}
  void on_ack_frame(const core::congestion::AckFrameSample&) override {}
  void on_sent(core::Instant, std::uint64_t, std::uint64_t) override {}
  std::optional<core::congestion::PacketSendSnapshot> on_packet_sent(core::Instant now, std::uint16_t size,
                                                                     std::uint64_t pn, core::SpaceId) override {
    calls->sent.emplace_back(pn, size);
    return core::congestion::PacketSendSnapshot{now, now, pn, 0, 0, 0, false};
  }
  void on_window_limited() override {}
  void on_app_limited(std::uint64_t) override {}
  void on_ack(core::Instant, core::Instant, std::uint16_t, std::uint64_t, core::SpaceId, bool,
              const core::RttEstimate&, const core::congestion::PacketSendSnapshot*) override {}
  void on_end_acks(core::Instant, std::uint64_t, bool, std::optional<std::uint64_t>, core::SpaceId) override {}
  void on_congestion_event(core::Instant, core::Instant, bool persistent, bool ecn, std::uint64_t bytes,
                           std::uint64_t pn, core::SpaceId, const core::congestion::LostPacketInfo& largest) override {
    calls->recovery.push_back(fmt::format("congestion pn={} bytes={} persistent={} ecn={}", pn, bytes, int{persistent},
                                          int{ecn}));
    EXPECT_EQ(largest.packet_number, pn);
  }
  bool on_packet_lost(const core::congestion::LostPacketInfo& lost, core::Instant) override {
    calls->recovery.push_back(fmt::format("lost {}", lost.packet_number));
    return calls->losses_undoable;
  }
  void on_spurious_congestion() override {}
  void on_mtu_update(std::uint16_t mtu) override { calls->mtu_updates.push_back(mtu); }
  void on_ack_frequency(std::uint64_t, core::Duration) override {}
  std::uint64_t window() const override { return 1 << 20; }
  core::congestion::ControllerMetrics metrics() const override { return {}; }
  std::unique_ptr<Controller> clone_box() const override { return std::make_unique<RecordingController>(calls); }
  std::uint64_t initial_window() const override { return 1 << 20; }
  std::any into_any(std::unique_ptr<Controller> self) override {
    return core::congestion::erase_controller<RecordingController>(std::move(self));
  }
  void on_inflight_removed(std::uint16_t, std::uint64_t pn, core::SpaceId) override {
    calls->recovery.push_back(fmt::format("removed {}", pn));
  }
};

struct RecordingFactory final : core::congestion::ControllerFactory {
  std::shared_ptr<RecordingController::Calls> calls = std::make_shared<RecordingController::Calls>();

 protected:
  std::unique_ptr<core::congestion::Controller> make(std::shared_ptr<const ControllerFactory>, core::Instant,
                                                     std::uint16_t) const override {
    return std::make_unique<RecordingController>(calls);
  }
};

// Settings whose controller records its calls into `calls`.
inline core::TransportConfig recording_settings(std::shared_ptr<RecordingController::Calls>& calls,
                                                core::TransportConfig settings = core::TransportConfig::defaults()) {
  auto factory = std::make_shared<RecordingFactory>();
  calls = factory->calls;
  settings.set_congestion_controller_factory(std::move(factory));
  return settings;
}

inline core::ChaChaRng::Seed seed_of(std::uint8_t n) {
  core::ChaChaRng::Seed s{};
  s[0] = n;
  s[31] = 0x5a;
  return s;
}

inline const core::SocketAddress kServerAddress = core::SocketAddress::v4({127, 0, 0, 1}, 4433);

// A connection as the endpoint would start it, over a TLS session of a client context: the
// server side only asks its session for the Initial keys of its side, which any session derives
// (the host has no server crypto configuration of its own).
class TestConnection {
 public:
  std::unique_ptr<core::Connection> connection;

 protected:
  TestConnection(core::Instant now, const core::ConnectionId& initial_dst, const core::ConnectionId& local,
                 const core::ConnectionId& remote_cid, const core::SocketAddress& remote,
                 core::TransportConfig transport, core::ChaChaRng::Seed seed, core::SideArgs side)
      : ctx_(client_context(accept_any)) {
    tls_config_ = *core::crypto::QuicClientConfig::make(ctx_.get());
    core::TransportParameters params;
    params.initial_source_connection_id = local;
    core::ConnectionStart start{
        std::make_shared<const core::EndpointConfig>(core::EndpointConfig::defaults()),
        std::make_shared<const core::TransportConfig>(std::move(transport)),
        initial_dst,
        local,
        remote_cid,
        remote,
        std::nullopt,
        std::move(*tls_config_->start_session(1, "relay.test", params)),
        &cids_,
        now,
        1,
        true,
        seed,
        std::move(side)};
    connection = std::make_unique<core::Connection>(std::move(start));
  }

 private:
  bssl::UniquePtr<SSL_CTX> ctx_;
  std::shared_ptr<const core::crypto::QuicClientConfig> tls_config_;
  core::RandomCidGenerator cids_{8};
};

inline const core::ConnectionId kInitialDst{std::array<std::uint8_t, 8>{0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08}};
inline const core::ConnectionId kClientCid{std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}};
inline const core::ConnectionId kServerCid{std::array<std::uint8_t, 8>{8, 7, 6, 5, 4, 3, 2, 1}};
inline const core::SocketAddress kClientAddress = core::SocketAddress::v4({127, 0, 0, 1}, 50000);

// A client connection as the endpoint would start it.
class Client : public TestConnection {
 public:
  explicit Client(core::Instant now, core::TransportConfig transport = core::TransportConfig::defaults(),
                  core::ChaChaRng::Seed seed = seed_of(1))
      : TestConnection(now, kInitialDst, kClientCid, kInitialDst, kServerAddress, std::move(transport), seed,
                       core::ClientSide{nullptr, "relay.test"}) {}

  const core::ConnectionId initial_dst = kInitialDst;
  const core::ConnectionId local = kClientCid;
};

// A server connection as the endpoint would accept it.
class Server : public TestConnection {
 public:
  explicit Server(core::Instant now, bool address_validated,
                  std::shared_ptr<core::ServerConfig> server = std::make_shared<core::ServerConfig>(),
                  core::TransportConfig transport = core::TransportConfig::defaults())
      : TestConnection(now, kInitialDst, kServerCid, kClientCid, kClientAddress, std::move(transport), seed_of(2),
                       core::ServerSide{std::move(server), std::nullopt, address_validated}) {}

  const core::ConnectionId initial_dst = kInitialDst;
  const core::ConnectionId local = kServerCid;
  const core::ConnectionId remote_cid = kClientCid;
  const core::SocketAddress client_address = kClientAddress;
};

// What the server side holds to open the client's packets.
struct PeerView {
  std::array<core::PacketSpace, 3> spaces{core::PacketSpace(core::Instant{}), core::PacketSpace(core::Instant{}),
                                          core::PacketSpace(core::Instant{})};
  bool key_phase = false;
  std::optional<core::crypto::KeyPair<core::crypto::PacketKey>> next;

  struct Opened {
    core::packet_crypto::Outcome outcome;
    std::optional<core::Packet> packet;
    std::uint8_t first_byte = 0;  // header protection removed
  };
  // Opens the first packet of `datagram` (CIDs of `dst_len` bytes); none when dropped earlier.
  std::optional<Opened> open(std::span<const std::uint8_t> datagram, std::size_t dst_len = 8) {
    auto parsed = core::PartialDecode::parse(core::Bytes::copy_of(datagram), dst_len,
                                             std::array<std::uint32_t, 1>{1}, true);
    if (!parsed) return std::nullopt;
    auto head = core::Connection::decrypt_packet(std::move(parsed->decode), spaces, std::nullopt, std::nullopt);
    if (!head || !head->packet) return std::nullopt;
    Opened out{core::packet_crypto::Dropped{}, std::move(head->packet), 0};
    out.first_byte = out.packet->header_data[0];
    out.outcome = core::packet_crypto::unprotect(*out.packet, spaces, std::nullopt, key_phase, std::nullopt, next);
    return out;
  }
};

// A peer that holds only the server's Initial keys for `initial_dst`.
inline PeerView initial_peer(const core::ConnectionId& initial_dst) {
  PeerView peer;
  peer.spaces[0].keys = core::crypto::initial_keys(core::crypto::Family::V1, initial_dst, core::Side::Server);
  return peer;
}

// The frames of an opened payload.
inline std::vector<core::frame::Frame> frames_of(const core::Bytes& payload) {
  std::vector<core::frame::Frame> out;
  core::frame::Iter it(payload);
  while (auto f = it.next()) {
    if (!*f) break;
    if (!std::holds_alternative<core::frame::Padding>(**f)) out.push_back(**f);
  }
  return out;
}

// A client connection taken through a TLS handshake: Handshake and 1-RTT keys installed, next
// 1-RTT keys ready, state Established; the peer view holds the server's keys of each level.
class Established : public Client {
 public:
  explicit Established(core::Instant now, core::TransportConfig transport = core::TransportConfig::defaults(),
                       core::ChaChaRng::Seed seed = seed_of(1))
      : Client(now, std::move(transport), seed), server_(server_params()) {
    core::Connection& c = *connection;
    core::crypto::TlsSession& tls = *c.crypto;
    // The connection wrote its ClientHello into the Initial space when it was built.
    std::vector<std::uint8_t> hello;
    for (const auto& f : c.space(core::SpaceId::Initial).pending.crypto) {
      hello.insert(hello.end(), f.data.span().begin(), f.data.span().end());
    }
    EXPECT_TRUE(server_.receive(hello));
    EXPECT_TRUE(tls.read_handshake(server_.take(ssl_encryption_initial)).has_value());
    std::vector<std::uint8_t> none;
    auto handshake = tls.write_handshake(none);
    EXPECT_TRUE(tls.read_handshake(server_.take(ssl_encryption_handshake)).has_value());
    std::vector<std::uint8_t> finished;
    auto one_rtt = tls.write_handshake(finished);
    EXPECT_TRUE(server_.receive(finished));
    EXPECT_TRUE(handshake && one_rtt);
    c.space(core::SpaceId::Handshake).keys = std::move(*handshake);
    c.space(core::SpaceId::Data).keys = std::move(*one_rtt);
    c.next_crypto = tls.next_one_rtt_keys();
    c.highest_space = core::SpaceId::Data;
    c.state.kind = core::State::Established{};

    const Suite suite = server_.suite();
    peer.spaces[0].keys = core::crypto::initial_keys(core::crypto::Family::V1, initial_dst, core::Side::Server);
    peer.spaces[1].keys = server_keys(suite, ssl_encryption_handshake);
    peer.spaces[2].keys = server_keys(suite, ssl_encryption_application);
    auto next_read = core::crypto::next_secret(suite, server_.read_secret(ssl_encryption_application));
    auto next_write = core::crypto::next_secret(suite, server_.write_secret(ssl_encryption_application));
    peer.next = core::crypto::KeyPair<core::crypto::PacketKey>{core::crypto::make_packet_key(suite, next_write),
                                                               core::crypto::make_packet_key(suite, next_read)};
  }

  PeerView peer;
  const core::ConnectionId dst{std::array<std::uint8_t, 8>{9, 9, 9, 9, 9, 9, 9, 9}};

 private:
  static std::vector<std::uint8_t> server_params() {
    core::TransportParameters params;  // BoringSSL refuses an empty set
    params.initial_max_data = core::VarInt::from_u32(65536);
    std::vector<std::uint8_t> out;
    core::transport_parameters::write(params, out);
    return out;
  }
  core::crypto::Keys server_keys(Suite suite, ssl_encryption_level_t level) const {
    const auto& read = server_.read_secret(level);
    const auto& write = server_.write_secret(level);
    return core::crypto::Keys{{core::crypto::make_header_key(suite, write), core::crypto::make_header_key(suite, read)},
                              {core::crypto::make_packet_key(suite, write), core::crypto::make_packet_key(suite, read)}};
  }
  TlsServerPeer server_;
};

}  // namespace quic_test
