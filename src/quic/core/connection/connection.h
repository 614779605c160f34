// Connection: the record of one sans-I/O QUIC connection. It owns the path, the three packet
// spaces with their keys, the key phase, the streams, the datagram queues, the connection IDs of
// the peer, the timers, the state and the statistics; the packet builder, packet unprotection,
// loss detection and the transmit and receive paths are its operations. It reads no clock and
// does no I/O: every operation that depends on time is given `now`.
//
//   auto connection = std::make_unique<quic::core::Connection>(std::move(start));   // from the endpoint
//   auto builder = quic::core::PacketBuilder::make(now, SpaceId::Initial, dst, buf, 1200, 0, true, *connection);
//   auto head = quic::core::Connection::decrypt_packet(std::move(partial), connection->spaces, ...);
//
// One owner (the runtime's connection driver) holds it and calls it under its lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quic/core/bytes.h"
#include "quic/core/chacha_rng.h"
#include "quic/core/config.h"
#include "quic/core/connection/datagrams.h"
#include "quic/core/connection/packet_crypto.h"
#include "quic/core/connection/paths.h"
#include "quic/core/connection/spaces.h"
#include "quic/core/connection_error.h"
#include "quic/core/connection_id.h"
#include "quic/core/connection_start.h"
#include "quic/core/connection_stats.h"
#include "quic/core/crypto/keys.h"
#include "quic/core/crypto/tls_session.h"
#include "quic/core/endpoint_notice.h"
#include "quic/core/frame.h"
#include "quic/core/packet.h"
#include "quic/core/remote_cid_queue.h"
#include "quic/core/reset_token.h"
#include "quic/core/server_config.h"
#include "quic/core/socket_address.h"
#include "quic/core/space_id.h"
#include "quic/core/stream_id.h"
#include "quic/core/streams/stream_table.h"
#include "quic/core/time.h"
#include "quic/core/token_store.h"
#include "quic/core/transport_parameters.h"

namespace quic::core {

// The connection's deadlines, in the order in which expired ones are handled.
enum class Timer : std::uint8_t {
  LossDetection,
  Idle,
  Close,
  KeyDiscard,
  PathValidation,
  KeepAlive,
  Pacing,
  PushNewCid,
  MaxAckDelay,
};
inline constexpr std::size_t kTimerCount = 9;
std::string_view debug_string(Timer timer);  // "LossDetection", ...

class TimerTable {
 public:
  void set(Timer timer, Instant at) { deadlines_[index(timer)] = at; }
  void stop(Timer timer) { deadlines_[index(timer)].reset(); }
  void stop_all() { deadlines_ = {}; }
  std::optional<Instant> get(Timer timer) const { return deadlines_[index(timer)]; }
  // The earliest armed deadline.
  std::optional<Instant> next() const;

 private:
  static std::size_t index(Timer timer) { return static_cast<std::size_t>(timer); }
  std::array<std::optional<Instant>, kTimerCount> deadlines_{};
};

struct HandshakeState {
  bool remote_cid_set = false;            // a client sets it when it adopts the server's chosen ID
  Bytes expected_token;                   // the Retry token a server requires
  std::optional<Bytes> client_hello;      // a client's first CRYPTO data, kept for a Retry
};

struct State {
  struct Handshake {
    HandshakeState state;
  };
  struct Established {};
  struct Closed {
    frame::Close reason;
  };
  struct Draining {};
  struct Drained {};
  std::variant<Handshake, Established, Closed, Draining, Drained> kind;

  bool is_handshake() const { return std::holds_alternative<Handshake>(kind); }
  bool is_established() const { return std::holds_alternative<Established>(kind); }
  // Closed, Draining or Drained.
  bool is_closed() const { return kind.index() >= 2; }
  bool is_drained() const { return std::holds_alternative<Drained>(kind); }
};

struct SideState {
  struct Client {
    Bytes token;  // the address-validation token for Initial packets; emptied with the Initial keys
    std::shared_ptr<NewTokenStore> token_store;
    std::string server_name;
  };
  struct Server {
    std::shared_ptr<const ServerConfig> server_config;
  };
  std::variant<Client, Server> kind;

  Side side() const { return std::holds_alternative<Client>(kind) ? Side::Client : Side::Server; }
  // The token an Initial packet carries: the client's, empty on a server.
  const Bytes& initial_token() const;
};

// How often, and with what, a hook that the connection core will give its real behaviour was
// called.
struct HookCalls {
  std::uint64_t count = 0;
  std::optional<Instant> last_now;
  std::optional<SpaceId> last_space;
};

class Connection {
 public:
  explicit Connection(ConnectionStart&& start);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  PacketSpace& space(SpaceId id) { return spaces[static_cast<std::size_t>(id)]; }
  const PacketSpace& space(SpaceId id) const { return spaces[static_cast<std::size_t>(id)]; }

  // ---- key updates and close, as the packet builder calls them ----------------------------
  // Starts a 1-RTT key update at once, unless the connection is not established or the keys of
  // the previous update are still held.
  void request_key_update();
  // The next 1-RTT keys become current and the current ones previous; `end_packet` is set when
  // the peer started the update (`remote`).
  void update_keys(std::optional<std::pair<std::uint64_t, Instant>> end_packet, bool remote);
  // An orderly close with `reason` while handshaking or established; ignored once closed.
  void close_with(Instant now, frame::Close reason);
  // Ends the connection at once without sending anything.
  void abort_with_error(ConnectionError error);
  // Recording hooks until the timers are built: re-arm the idle timer for `space`, re-arm the
  // loss-detection timer.
  void reset_idle_timer(Instant now, SpaceId space);
  void arm_loss_detection_timer(Instant now);

  // ---- receiving ----------------------------------------------------------------------------
  // Removes header protection with the key of the packet's space (or the 0-RTT key) and notices
  // a stateless reset. None: the packet is dropped.
  static std::optional<packet_crypto::HeaderResult> decrypt_packet(
      PartialDecode partial, std::array<PacketSpace, 3>& spaces, const std::optional<crypto::ZeroRttKeys>& zero_rtt,
      const std::optional<ResetToken>& peer_reset_token);

  // ---- datagrams ----------------------------------------------------------------------------
  // The largest DATAGRAM payload a 1-RTT packet can carry on the current path.
  std::optional<std::size_t> datagram_max_size() const;

  // ---- the record (fields are read and written by the connection's operations) --------------
  // Side and configuration
  SideState side;
  std::shared_ptr<const EndpointConfig> endpoint_config;
  std::shared_ptr<const TransportConfig> config;
  std::uint32_t version = 0;
  ChaChaRng rng;
  bool allow_mtud = false;
  std::optional<IpAddress> local_ip;

  // Path and MTU
  PathState path;
  std::optional<PathState> prev_path;
  std::uint64_t path_generation = 0;

  // Packet spaces
  std::array<PacketSpace, 3> spaces;
  SpaceId highest_space = SpaceId::Initial;
  PacketNumberSkipper packet_number_filter;

  // Crypto state and keys
  std::unique_ptr<crypto::TlsSession> crypto;
  bool zero_rtt_enabled = false;
  std::optional<crypto::ZeroRttKeys> zero_rtt_crypto;
  bool accepted_0rtt = false;
  bool key_phase = false;
  std::uint64_t key_phase_size = 0;  // Data packets before the next routine key update
  std::optional<PreviousKeys> prev_crypto;
  std::optional<crypto::KeyPair<crypto::PacketKey>> next_crypto;
  TransportParameters peer_params;
  ConnectionId handshake_cid;       // ours
  ConnectionId rem_handshake_cid;   // the peer's
  ConnectionId initial_dst_cid;     // the client's first destination
  std::optional<ConnectionId> retry_src_cid;
  std::uint64_t authentication_failures = 0;
  std::uint64_t total_authenticated_packets = 0;

  // Streams and datagrams
  streams::StreamTable streams;
  DatagramQueues datagrams;
  PathResponseQueue path_responses;

  // Spin bit
  bool spin_enabled = false;
  bool spin = false;

  // Connection IDs
  RemoteCidQueue rem_cids;

  // Timers
  TimerTable timers;
  std::optional<Duration> idle_timeout;
  bool permit_idle_reset = true;

  // Events, close state and statistics
  std::deque<EndpointNotice> endpoint_events;
  State state;
  std::optional<ConnectionError> error;
  bool close_to_current_remote = false;
  ConnectionStats stats;

  // The two recording hooks.
  HookCalls idle_timer_resets;
  HookCalls loss_timer_arms;
};

}  // namespace quic::core
