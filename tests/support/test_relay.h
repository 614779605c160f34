// A stand-in for a relay in tests: our own QUIC server endpoint on a loopback address, with
// BoringSSL and a certificate the test chooses, on a runtime of its own. It records what a client
// does (the protocols and server name offered, the transport parameters sent, the TLS exporter,
// every unidirectional stream, the close it got) and acts on command (STOP_SENDING, closing with
// a code and reason). It can be silent (it reads the client's handshake but never answers) or
// answer late (the client's datagrams are held until a time after its first Initial); either way
// it time-stamps the Initials that reach its address. A relay whose protocol is empty refuses
// every handshake. With a setup side (test_relay_setup.h) it answers the circuit set-ups it
// receives. UdpForwarder sits in front of it to drop or hold datagrams.
//
//   support::TestRelay relay({.bind = "::1", .certificate = support::RelayCertificate::Expired});
//   auto connecting = endpoint.connect(relay.address(), "relay");
//   ASSERT_TRUE(relay.wait([&] { return relay.connections().size() == 1; }));
//   relay.connections()[0].client_params.initial_max_streams_uni;
//
// Every wait is bounded; the destructor closes the connections and stops the runtime within a
// few seconds.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "quic/core/config.h"
#include "quic/core/connection_stats.h"
#include "quic/core/socket_address.h"
#include "quic/core/transport_parameters.h"

namespace relay_lib::crypto::asymmetric {
class LocalSigningKey;
}
namespace relay_lib::schema::block {
class View;
}

namespace support {

class RelaySetupSide;
class RelayHandshake;  // support/test_relay_handshake.h
using RelayKey = std::shared_ptr<const relay_lib::crypto::asymmetric::LocalSigningKey>;

enum class RelayCertificate : std::uint8_t {
  SelfSigned,     // a fresh P-256 certificate for "relay", valid now
  Expired,        // the same, expired yesterday
  WrongName,      // valid now, for "wrong-name.example"
  ForeignSigner,  // valid now, but the handshake is signed with another key
};

struct TestRelayOptions {
  std::string bind = "127.0.0.1";  // a loopback address: 127.0.0.1, 127.0.0.2 or ::1
  RelayCertificate certificate = RelayCertificate::SelfSigned;
  // The protocol chosen when the client offers it; empty: none is chosen (the handshake fails).
  std::string protocol = "vantorlink-session-batch-v1";
  // The relay's transport settings; null: the QUIC defaults.
  std::shared_ptr<const quic::core::TransportConfig> transport = nullptr;
  // The label of the exporter value recorded for each connection (32 bytes, empty context).
  std::string exporter_label = "EXPORTER-test-relay";
  // The relay reads what the client sends (so it records the offer and the server name) but
  // every answer of its is dropped.
  bool silent = false;
  // The client's datagrams reach the relay only this long after the client's first Initial
  // (those held meanwhile then all at once): the handshake answers that much later.
  std::optional<std::chrono::milliseconds> answer_after = std::nullopt;
  // Over the transport settings: the client's concurrent unidirectional stream limit (0 allows
  // none) and each stream's receive window in bytes.
  std::optional<std::uint64_t> uni_stream_limit = std::nullopt;
  std::optional<std::uint64_t> stream_window = std::nullopt;
  // From the start: arriving streams are not read (see hold_reads), or streams that end give
  // the client no new stream credit (see hold_uni_credit).
  bool hold_reads = false;
  bool hold_uni_credit = false;
  // Answers the circuit set-ups among the envelopes that pass verify_signed (test_relay_setup.h).
  std::shared_ptr<RelaySetupSide> setup = nullptr;
  // The relay identities it serves, its own first: the route of every verified envelope's block
  // is peeled with them (test_relay_onion.cc).
  std::vector<RelayKey> relay_keys = {};
  // The relay's side of the channel handshake: when set, it answers every bidirectional stream.
  std::shared_ptr<RelayHandshake> handshake = nullptr;
  // The UDP socket's receive buffer asked of the kernel (SO_RCVBUF); none: the kernel's default.
  std::optional<int> receive_buffer_bytes = std::nullopt;
  // The threads that run the relay: its endpoint, its connections and the hand-on of the streams
  // they carry. One carries a datagram from its arrival to the answer it causes with no hand-off
  // between threads, for a rig whose own cost beside the client's should be small, and needs
  // every finished-stream handler to return without waiting on another connection; with two, a
  // handler that waits leaves other connections' streams going.
  std::size_t threads = 2;
};

using RelayClock = std::chrono::steady_clock;

// What the relay's signed-envelope check made of one envelope of a stream read to its end.
// One layer of a routed block's onion as a relay opened it.
struct PeeledHop {
  std::string relay;  // the identity whose key opened it
  std::uint16_t hop_index = 0;
  std::string next_hop;
  std::vector<std::uint8_t> inner;  // the layer passed on; empty at the last relay
};
struct OnionPeel {
  std::vector<PeeledHop> hops;       // in the order the relays peeled them
  std::optional<std::string> error;  // why peeling stopped before the onion's end
};

// Peels a block's route as the relays holding `keys` would, the outermost layer with keys[0]:
// each layer's hop signature is checked with ED25519_verify against the block's author over
// BLAKE3(hop label ‖ block digest ‖ hop index (2 bytes LE) ‖ BLAKE3(sealed layer)), the layer is
// opened with the relay's key, and its inner layer goes on to the next node while that is an
// identity of `keys`. Any failure ends peeling with its text.
OnionPeel peel_onion(std::span<const RelayKey> keys, std::span<const std::uint8_t> route_entry,
                     std::span<const std::uint8_t, 32> block_digest, std::string_view author);
// The same for a verified block; none when the block carries no route.
std::optional<OnionPeel> peel_block_route(std::span<const RelayKey> keys, const relay_lib::schema::block::View& block);

// The relay's opening of the hop layers sealed to its key. A hop's sender seals every layer of
// its session under one ephemeral key, so the key agreement with it is made once and kept, as a
// relay keeps it with the hop; each layer is still opened and its tag checked. What
// decrypt_from_sender gives, the same texts on failure. Safe from any thread.
class HopLayerKeys {
 public:
  explicit HopLayerKeys(RelayKey key) : key_(std::move(key)) {}
  ~HopLayerKeys();
  HopLayerKeys(const HopLayerKeys&) = delete;
  HopLayerKeys& operator=(const HopLayerKeys&) = delete;

  common::Result<std::vector<std::uint8_t>, std::string> open(std::span<const std::uint8_t> sealed) const;
  // The key agreements made so far.
  std::size_t agreements() const;

 private:
  using Key = std::array<std::uint8_t, 32>;
  RelayKey key_;
  mutable std::mutex mutex_;
  mutable std::map<Key, Key> agreed_;  // by the sender's ephemeral key; bounded
  mutable std::size_t agreements_ = 0;
};

struct EnvelopeVerdict {
  std::optional<std::string> error;  // none: the envelope verified
  std::optional<std::uint16_t> cmd;  // a verified command envelope's command
  std::optional<OnionPeel> onion = std::nullopt;  // a routed block at a relay serving identities
};

struct RelayStream {
  std::uint64_t id = 0;
  std::vector<std::uint8_t> bytes;           // what arrived, in order (the first 16 MiB)
  std::uint64_t received = 0;                // all bytes that arrived
  bool fin = false;                          // read to its end
  bool black_holed = false;                  // read to its end, then neither checked nor handed on
  std::optional<std::uint64_t> reset_code;   // reset by the client
  std::optional<std::uint64_t> stopped_with;  // STOP_SENDING sent by the relay
  RelayClock::time_point opened{};
  std::optional<RelayClock::time_point> ended;
  // Once read to its end: one verdict per envelope (each message of a "VLSB" frame, or the whole
  // stream), or one error when the bytes are no stream batch and no lone message.
  std::vector<EnvelopeVerdict> verdicts;
};

struct RelayConnection {
  quic::core::SocketAddress remote;
  std::optional<std::string> protocol;
  std::optional<std::string> server_name;
  quic::core::TransportParameters client_params;
  std::array<std::uint8_t, 32> exporter{};
  std::vector<RelayStream> streams;  // in order of arrival
  std::size_t open_streams = 0;
  std::size_t peak_open_streams = 0;
  std::optional<std::string> closed;  // the connection's terminal error, once ended
  // The client's application close, when it closed so: its code and reason.
  std::optional<std::uint64_t> close_code = std::nullopt;
  std::optional<std::string> close_reason = std::nullopt;
};

class TestRelay {
 public:
  explicit TestRelay(TestRelayOptions options = {});
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  quic::core::SocketAddress address() const;
  // Each ClientHello's protocol list, in arrival order. A client's retransmitted Initial can
  // start another server session, so one connection may show its offer more than once.
  std::vector<std::vector<std::string>> alpn_offers() const;
  // The server name of each ClientHello (empty when it had none), in the order of alpn_offers.
  std::vector<std::string> server_names() const;
  // When each client Initial reached the relay's address (a silent or late relay only).
  std::vector<RelayClock::time_point> initials() const;
  std::vector<RelayConnection> connections() const;
  // The QUIC statistics of each connection still served, as the relay's side counts them (what
  // it sent is what its clients received).
  std::vector<quic::core::ConnectionStats> transport_stats() const;
  // The errors of handshakes that failed (and of serving that failed).
  std::vector<std::string> handshake_failures() const;

  // From now on every new unidirectional stream is stopped with `code` when it arrives; none:
  // streams are read to their end.
  void stop_new_streams(std::optional<std::uint64_t> code);
  // Closes every live connection with the code and reason.
  void close_all(std::uint64_t code, std::string_view reason);

  // The bytes of the longest stream so far, counted as the relay reads them (a cheap look: no
  // copy, and no wait for the stream's checks and hand-on).
  std::uint64_t longest_stream_received() const;

  // Hands every stream read to its end to `handler`, on the relay's runtime, once it is recorded
  // (the relay side of tests that play a peer, tests/support/test_relay_sessions.h): one
  // connection's streams one at a time, in the order they were read, other connections' beside.
  void on_finished_stream(std::function<void(const RelayStream&)> handler);

  // While held, arriving streams are recorded but not read, so a client's writes stop at the
  // stream's receive window; letting go reads every held stream on.
  void hold_reads(bool held);
  // How many stream readers wait for a hold to let go (registered for the wake, so a test that
  // saw them all waiting lets them all go at once).
  std::size_t readers_held() const;
  // What the relay does with one client identity's streams (the identity whose channel hello the
  // handshake side accepted on the connection; it needs one): Hold records its streams, new and
  // open, but reads none, so its writes stop at each stream's receive window; BlackHole reads
  // them to their end and records them, but checks nothing and hands nothing on (no set-up
  // answer, no finished-stream handler); Read as any other client. Other clients' streams go on.
  enum class StreamHold : std::uint8_t { Read, Hold, BlackHole };
  void hold_streams_of(const std::string& identity, StreamHold how);

  // While held, a stream that ends gives the client no new unidirectional stream credit (no
  // MAX_STREAMS); held from a connection's record on. Releasing allows `limit` concurrent
  // streams from then on (none: the configured limit) and grants the free ones at once.
  void hold_uni_credit();
  void release_uni_credit(std::optional<std::uint64_t> limit = std::nullopt);

  // Polls `condition` until it holds or `limit` passes.
  static bool wait(const std::function<bool()>& condition,
                   std::chrono::milliseconds limit = std::chrono::seconds(10));

  struct State;

 private:
  std::shared_ptr<State> state_;
};

struct ForwarderOptions {
  std::optional<quic::core::IpAddress> bind = std::nullopt;  // none: the loopback address of the target's family
  // Datagrams to the relay are held until this long after the client's first Initial.
  std::optional<std::chrono::milliseconds> hold_after_first_initial = std::nullopt;
};

// A UDP forwarder on a loopback address of the target's family: the first peer that sends to it
// becomes its client, and datagrams pass both ways unless the test drops or holds them. It notes
// when each of the client's Initials arrives.
class UdpForwarder {
 public:
  explicit UdpForwarder(const quic::core::SocketAddress& target, ForwarderOptions options = {});
  ~UdpForwarder();
  UdpForwarder(const UdpForwarder&) = delete;
  UdpForwarder& operator=(const UdpForwarder&) = delete;

  quic::core::SocketAddress address() const { return address_; }
  void drop_to_relay(bool drop) { drop_to_relay_ = drop; }
  void drop_to_client(bool drop) { drop_to_client_ = drop; }
  std::uint64_t dropped() const { return dropped_; }
  std::vector<RelayClock::time_point> initials() const;

 private:
  void run();
  void from_client(std::span<const std::uint8_t> datagram);
  void release_held();
  int client_side_ = -1;  // receives from the client
  int relay_side_ = -1;   // connected to the target
  quic::core::SocketAddress address_;
  std::atomic<bool> drop_to_relay_{false}, drop_to_client_{false}, stop_{false};
  std::atomic<std::uint64_t> dropped_{0};
  std::optional<std::chrono::milliseconds> hold_;
  // Touched by the forwarding thread only.
  std::optional<RelayClock::time_point> release_at_;
  std::vector<std::vector<std::uint8_t>> held_;
  mutable std::mutex mutex_;  // guards initials_
  std::vector<RelayClock::time_point> initials_;
  std::thread thread_;
};

}  // namespace support
