// Connection: the sans-I/O state machine of one QUIC connection. It owns the path, the three
// packet spaces with their keys, the key phase, the streams, the datagram queues, the connection
// IDs of both sides, the nine timers, the loss evidence, the state and the statistics; receipt,
// transmission, acknowledgement, loss detection and the timers are its operations. It reads no
// clock and does no I/O: every operation that depends on time is given `now`.
//
//   auto [slot, conn] = *endpoint.connect(now, client, remote, "relay.example", quic::core::make_connection);
//   conn->handle_event(std::move(input));          // a datagram or new local IDs from the endpoint
//   if (auto at = conn->next_deadline()) sleep_until(*at), conn->handle_timeout(now);
//   while (auto e = conn->next_endpoint_event()) endpoint.handle_event(slot, *e);
//   while (auto e = conn->poll()) deliver(*e);
//
// One owner (the runtime's connection driver) holds it and calls it under its lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.h"
#include "quic/core/bytes.h"
#include "quic/core/chacha_rng.h"
#include "quic/core/config.h"
#include "quic/core/connection/cid_state.h"
#include "quic/core/connection/datagrams.h"
#include "quic/core/connection/event.h"
#include "quic/core/connection/lost_packets.h"
#include "quic/core/connection/packet_crypto.h"
#include "quic/core/connection/paths.h"
#include "quic/core/connection/spaces.h"
#include "quic/core/connection_error.h"
#include "quic/core/connection_id.h"
#include "quic/core/connection_start.h"
#include "quic/core/connection_stats.h"
#include "quic/core/crypto/keys.h"
#include "quic/core/crypto/tls_session.h"
#include "quic/core/connection_input.h"
#include "quic/core/endpoint_notice.h"
#include "quic/core/frame.h"
#include "quic/core/packet.h"
#include "quic/core/remote_cid_queue.h"
#include "quic/core/recv_stream.h"
#include "quic/core/reset_token.h"
#include "quic/core/send_stream.h"
#include "quic/core/server_config.h"
#include "quic/core/socket_address.h"
#include "quic/core/space_id.h"
#include "quic/core/stream_id.h"
#include "quic/core/streams/ring.h"
#include "quic/core/streams/stream_table.h"
#include "quic/core/time.h"
#include "quic/core/transmit.h"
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

// The connection's side of the ACK-frequency extension: the next ACK_FREQUENCY sequence number,
// the frame in flight, and the maximum ACK delays of both sides.
struct AckFrequencyState {
  struct InFlight {
    std::uint64_t packet_number = 0;
    Duration requested_max_ack_delay{0};
  };
  std::uint64_t next_sequence = 0;
  std::optional<InFlight> in_flight;
  std::optional<std::uint64_t> last_received_sequence;  // of the newest ACK_FREQUENCY frame from the peer
  Duration peer_max_ack_delay = std::chrono::milliseconds(25);
  Duration max_ack_delay = std::chrono::milliseconds(25);

  // The delay a Data-space probe timeout allows for: the peer's maximum ACK delay, or the one an
  // ACK_FREQUENCY frame in flight asked for when that is larger.
  Duration max_ack_delay_for_pto() const {
    return in_flight ? std::max(peer_max_ack_delay, in_flight->requested_max_ack_delay) : peer_max_ack_delay;
  }
};

// What the last transmission poll reported: it found nothing to send and told the controller
// (Limited), it wrote bytes or was refused (Busy), or it found nothing while stream pacing
// admission held data back, so the report waits (Deferred).
enum class AppLimitedState : std::uint8_t { Limited, Busy, Deferred };

// Whether a space has something to send now: an ACK that is due, or anything else.
struct SendableKinds {
  bool ack_due = false;
  bool other_due = false;
  bool any() const { return ack_due || other_due; }
};

// What stream pacing admission reports to the relay transport: its counters, with the send
// quantum of this moment.
using AdmissionSnapshot = streams::UnsentAdmissionStats;

// The steps of poll_transmit share these (transmit.cc).
struct TransmitAssembly;
struct SpaceTurn;
struct DatagramCost;
enum class TransmitStep : std::uint8_t;

class Connection {
 public:
  // Builds the connection as the endpoint starts it; a client also writes its first handshake
  // data.
  explicit Connection(ConnectionStart&& start);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  PacketSpace& space(SpaceId id) { return spaces[static_cast<std::size_t>(id)]; }
  const PacketSpace& space(SpaceId id) const { return spaces[static_cast<std::size_t>(id)]; }

  // ---- the driver's operations, in the order of one step --------------------------------------
  // A datagram routed to this connection, or local connection IDs the endpoint issued.
  void handle_event(ConnectionInput input);
  // The earliest armed timer.
  std::optional<Instant> next_deadline() const { return timers.next(); }
  // Runs every timer whose deadline is not after `now`, in the order of Timer.
  void handle_timeout(Instant now);
  std::optional<EndpointNotice> next_endpoint_event();
  // The next application event; the terminal error comes last, once, as ConnectionLost.
  std::optional<Event> poll();
  // A local application close: CONNECTION_CLOSE with `error_code` and `reason` is owed.
  void close(Instant now, VarInt error_code, Bytes reason);
  // The counters, with the path's RTT, window and MTU of this moment.
  ConnectionStats stats() const;
  // Views for the stream handles. Asking for the sending half of a peer's unidirectional stream,
  // or the receiving half of our own, stops the process.
  SendStream send_stream(StreamId id);
  RecvStream recv_stream(StreamId id);

  // ---- close and drain ------------------------------------------------------------------------
  // A local close with `reason` while handshaking or established; ignored once closed.
  void close_inner(Instant now, frame::Close reason);
  // Ends the connection at once without sending anything; `error` becomes the terminal error.
  void kill(ConnectionError error);

  // ---- crypto stream and keys -----------------------------------------------------------------
  // Moves the TLS session's handshake output into CRYPTO frames of its spaces, installing the
  // keys of each new space.
  void write_crypto();
  // Sets up 0-RTT from a resumption ticket.
  void prepare_early_data();
  // Starts a 1-RTT key update at once, unless the connection is not established or the keys of
  // the previous update are still held.
  void start_forced_key_update();
  // The next 1-RTT keys become current and the current ones previous; `end_packet` is set when
  // the peer started the update (`remote`).
  void update_keys(std::optional<std::pair<std::uint64_t, Instant>> end_packet, bool remote);
  // Drops the Initial or Handshake keys and every packet of that space (RFC 9001 section 4.9).
  void discard_space(Instant now, SpaceId space);

  // ---- timers ---------------------------------------------------------------------------------
  // Arms the loss-detection timer at the earliest loss time or probe timeout, or stops it.
  void set_loss_detection_timer(Instant now);
  // Re-arms the idle timer after activity in `space`.
  void reset_idle_timeout(Instant now, SpaceId space);
  // The closing or draining period: 3 probe timeouts of the highest space.
  void set_close_timer(Instant now);
  // When 0-RTT keys or the previous 1-RTT keys go: 3 probe timeouts after they stopped being used.
  void set_key_discard_timer(Instant now, SpaceId space);
  // The previous path is back after a failed validation: loss and congestion state start over.
  void restore_previous_path(Instant now);
  // The probe timeout of `space` without backoff.
  Duration pto(SpaceId space) const;
  // Not validated, and the peer's bytes do not pay for one more byte (RFC 9000 section 8.1).
  bool anti_amplification_blocked() const;
  // The peer has proven it received our Handshake or 1-RTT packets (RFC 9002 appendix A.6).
  bool peer_completed_address_validation() const;

  // ---- loss detection -------------------------------------------------------------------------
  // Declares the packets of `space` lost that passed the packet or time threshold, and reacts.
  void detect_lost_packets(Instant now, SpaceId space, bool due_to_ack);
  // The deadline of the next probe timeout and its space.
  std::optional<std::pair<Instant, SpaceId>> earliest_pto(Instant now) const;
  // The earliest loss time of the three spaces and its space.
  std::optional<std::pair<Instant, SpaceId>> earliest_loss_time() const;

  // ---- receipt --------------------------------------------------------------------------------
  // Every authenticated packet: timers, ECN counts, the pending acknowledgement, the spin bit.
  void observe_received_packet(Instant now, SpaceId space, std::optional<EcnCodepoint> ecn,
                               std::optional<std::uint64_t> packet_number, bool spin, bool is_1rtt);
  // Removes header protection with the key of the packet's space (or the 0-RTT key) and notices
  // a stateless reset. None: the packet is dropped.
  static std::optional<packet_crypto::HeaderResult> decrypt_packet(
      PartialDecode partial, std::array<PacketSpace, 3>& spaces, const std::optional<crypto::ZeroRttKeys>& zero_rtt,
      const std::optional<ResetToken>& peer_reset_token);

  // ---- packet receipt (receive.cc, handshake.cc, peer_params.cc) -----------------------------
  // One packet of a datagram: unprotected, checked (stateless reset, key phase, integrity limit,
  // duplicates), then processed by state; an error it meets becomes the terminal error.
  void handle_packet(Instant now, const SocketAddress& remote, std::optional<EcnCodepoint> ecn, PartialDecode packet);
  // The packets coalesced behind the first one of a datagram, in turn.
  void handle_coalesced_remainder(Instant now, const SocketAddress& remote, std::optional<EcnCodepoint> ecn,
                                  Bytes remainder);
  // An authenticated packet, by state; `number` is none for Retry and Version Negotiation.
  common::Result<void, ConnectionError> process_decrypted_packet(Instant now, const SocketAddress& remote,
                                                                             std::optional<std::uint64_t> number,
                                                                             Packet packet);
  // The frames of an Initial or Handshake packet (PADDING, PING, ACK, CRYPTO, CONNECTION_CLOSE).
  common::Result<void, TransportError> process_early_payload(Instant now, const Packet& packet);
  // Checks the connection IDs the peer's transport parameters carry (RFC 9000 section 7.3), then
  // adopts the parameters.
  common::Result<void, TransportError> apply_peer_params(const TransportParameters& params);
  // Takes the peer's transport parameters into the connection; returns the peer's payload ceiling.
  std::uint16_t adopt_peer_params(const TransportParameters& params);
  // ---- steps the transmit and admission paths define -------------------------------------------
  // Settles the never-first-packetized accounting of stream pacing admission.
  void settle_never_first_packetized();
  // The pacing-admission step at `now`.
  void run_admission_step(Instant now);

  // ---- transmission (transmit.cc) -------------------------------------------------------------
  // Appends the next datagram, or a batch of equal-sized datagrams for one segmentation-offload
  // send, to `buffer` (passed empty); none when there is nothing to send now. `max_datagrams` is
  // the most datagrams the socket takes in one send (0 counts as 1).
  std::optional<Transmit> poll_transmit(Instant now, std::size_t max_datagrams, std::vector<std::uint8_t>& buffer);
  // What `space` could send; `frame_room` is the room a 1-RTT packet leaves for frames (datagrams).
  SendableKinds space_can_send(SpaceId space, std::size_t frame_room) const;
  // The room one 1-RTT packet of `segment_size` bytes leaves for frames.
  std::size_t one_rtt_frame_room(std::size_t segment_size) const;

  // ---- frame population (frame_population.cc) -------------------------------------------------
  // Writes the frames of the open packet `pn` of `space` into `buffer`, which must stay below
  // `max_size`, in the fixed order: acknowledgements and control first, stream data last.
  PacketContents fill_packet(Instant now, SpaceId space, std::vector<std::uint8_t>& buffer, std::size_t max_size,
                             std::uint64_t pn);
  // Writes the space's ACK frame (its ranges must not be empty) and notes it in `contents`.
  void write_ack_frame(Instant now, SpaceId space, PacketContents& contents, std::vector<std::uint8_t>& buffer);

  // ---- acknowledgements (ack_processing.cc) ---------------------------------------------------
  // One received ACK frame of `space`: settles what it newly acknowledges, samples the RTT, drives
  // the controller and loss detection, validates ECN. The only error: PROTOCOL_VIOLATION
  // "unsent packet acked".
  common::Result<void, TransportError> on_ack_received(Instant now, SpaceId space,
                                                                    const frame::Ack& ack);
  // One acknowledged packet leaves flight and reaches the controller and the streams.
  void settle_acked_packet(Instant now, SpaceId space, std::uint64_t pn, SentPacketRecord record);
  // Checks the peer's ECN counts against what it acknowledged (RFC 9000 section 13.4.2.1).
  void validate_ecn(Instant now, SpaceId space, std::uint64_t newly_acked, const EcnCounts& counts,
                    Instant largest_sent_time, std::uint64_t largest, const std::optional<congestion::LostPacketInfo>& report);

  // ---- stream pacing admission (admission.cc) -------------------------------------------------
  common::Result<void, streams::PacingAdmissionError> activate_pacing_admission();
  // None while admission is off.
  std::optional<AdmissionSnapshot> admission_snapshot() const;
  // The socket refused a transmit: the pacer catches up with `now`.
  void advance_pacing(Instant now);
  // Before every stream write.
  void release_stream_admission(Instant now, StreamId id);
  // A pending write of `id` was abandoned.
  void withdraw_stream_admission(Instant now, StreamId id);
  // The stream bytes a write may add now (0 while admission is off).
  std::uint64_t admission_has_budget();
  // One blocked writer that may write again.
  std::optional<StreamId> next_admitted_stream();
  common::Result<std::uint64_t, streams::SampleRefusal> register_transmission_sample(StreamId id, Instant now);
  // The send quantum of this moment.
  std::uint64_t pacing_quantum() const;

  // ---- crypto stream and early data (early_data.cc) -------------------------------------------
  // A received CRYPTO frame of `space`: buffered, and what is contiguous goes to the TLS session.
  common::Result<void, TransportError> read_crypto(SpaceId space, const frame::Crypto& frame);

  // ---- frame dispatch (frame_dispatch.cc, path_frames.cc) -------------------------------------
  // The frames of one authenticated Data-space packet (1-RTT, or 0-RTT that a server accepted),
  // numbered `number` and received from `remote`, in wire order; then the acknowledgement owed,
  // stream-count credit, the peer's close and, on a server, migration. An error leaves what the
  // frames before it did and skips the rest; the caller closes the connection with it.
  common::Result<void, TransportError> process_payload(Instant now, const SocketAddress& remote,
                                                                    std::uint64_t number, Packet packet);
  // A server follows its client to `remote`: a new path to validate, the old one kept to go back
  // to when validation fails.
  void begin_migration(Instant now, const SocketAddress& remote);
  // Moves to the peer's next connection ID when it gave one, retiring the one in use.
  void advance_remote_cid();
  // Stateless resets from the peer are recognised by `token` from now on.
  void adopt_reset_token(const ResetToken& token);
  // Starts the loss evidence and the adaptive thresholds afresh, as on a new path.
  void restart_loss_evidence();

  // ---- datagrams ------------------------------------------------------------------------------
  // The largest DATAGRAM payload a 1-RTT packet can carry on the current path.
  std::optional<std::size_t> datagram_max_size() const;
  // Queues an application datagram; refused while the send buffer has no room for it, and then
  // DatagramRoomAvailable follows once a datagram has left.
  [[nodiscard]] bool send_datagram(Bytes payload) {
    return datagrams.try_push_outgoing(std::move(payload), config->datagram_send_buffer_size);
  }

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
  ConnectionId prev_path_remote_cid;  // the peer's ID that the previous path used, for its probes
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
  ConnectionId initial_rem_cid;     // the peer's source ID of its first Initial
  bool preferred_address_sent = false;  // a server that offered a preferred address
  std::optional<ConnectionId> retry_src_cid;
  std::uint64_t authentication_failures = 0;
  std::uint64_t total_authenticated_packets = 0;

  // Streams and datagrams
  streams::StreamTable streams;
  DatagramQueues datagrams;
  PathResponseQueue path_responses;
  std::size_t received_datagram_size = 0;  // of the datagram being handled: bounds PATH_RESPONSE padding

  // Loss recovery and measurement
  LostPacketLedger lost_packets;
  std::uint64_t rtt_sample_floor = 0;  // Data-space packets below it give no RTT sample
  // The first packet sent after the first RTT sample of the path: persistent congestion only
  // counts losses of packets from there on.
  std::optional<std::pair<SpaceId, std::uint64_t>> post_rtt_sample_mark;
  AckFrequencyState ack_frequency;
  AppLimitedState app_limited = AppLimitedState::Busy;
  std::uint32_t pto_count = 0;
  bool receiving_ecn = false;
  bool spin_enabled = false;
  bool spin = false;

  // Connection IDs
  RemoteCidQueue rem_cids;
  LocalCidState local_cids;

  // Timers
  TimerTable timers;
  std::optional<Duration> idle_timeout;
  bool permit_idle_reset = true;

  // Events, close state and statistics
  streams::Ring<Event> events;
  std::deque<EndpointNotice> endpoint_events;  // rare: a few per connection
  State state;
  std::optional<ConnectionError> error;
  bool close_to_current_remote = false;
  // Packets answered while Closed: a close goes back for the 1st, 2nd, 4th, 8th, ... of them.
  std::uint64_t closed_packets_received = 0;
  ConnectionStats counters;  // stats() adds the path's RTT, window and MTU

 private:
  void on_datagram(RoutedDatagram datagram);
  void on_issued_cids(std::vector<IssuedConnectionId> ids, Instant now);
  void close_common();
  void drain();
  bool remote_may_migrate() const;
  void on_loss_detection_timeout(Instant now);
  void remove_from_flight(const SentPacketRecord& record);

  // Receipt helpers (receive.cc, handshake.cc).
  common::Result<void, ConnectionError> process_handshake_packet(Instant now, const SocketAddress& remote,
                                                                std::optional<std::uint64_t> number, Packet packet);
  common::Result<void, ConnectionError> process_closed_packet(const Packet& packet);
  common::Result<void, ConnectionError> on_retry(Instant now, const Packet& packet);
  common::Result<void, ConnectionError> on_handshake_complete(Instant now);
  // The peer's transport parameters from the TLS session once they must be there.
  common::Result<TransportParameters, TransportError> take_peer_params() const;
  // The first local connection IDs beyond the handshake's.
  void request_initial_cids(Instant now);
  // Every Data-space packet sent so far leaves the sent map and flight; its retransmittable
  // frames go back to pending when `keep_frames`.
  void forget_zero_rtt_packets(bool keep_frames);
  void enter_error_state(ConnectionError e);

  std::vector<std::uint64_t> lost_scratch_;  // kept between loss-detection passes

  // Transmission and admission helpers (transmit.cc, admission.cc).
  bool admission_holds() const;
  void arm_admission_idle_hold();
  bool anything_to_send() const;
  void kill_on_accounting_fault();

  // The steps of poll_transmit, in the order a transmission is assembled.
  void begin_transmit(Instant now);
  std::size_t datagram_limit(std::size_t max_datagrams, std::uint16_t mtu) const;
  std::optional<Transmit> send_previous_path_challenge(Instant now, std::vector<std::uint8_t>& buffer);
  void queue_loss_probes();
  void update_ack_frequency_request();
  void ask_for_acknowledgement(Instant now, bool closing);
  // The space loop: each turn is one of these, in this order.
  TransmitStep assemble_in_space(TransmitAssembly& a, SpaceId id);
  bool choose_packet_kind(TransmitAssembly& a, SpaceTurn& t) const;
  TransmitStep make_datagram_room(TransmitAssembly& a, SpaceTurn& t);
  TransmitStep admit_datagram(TransmitAssembly& a, SpaceTurn& t);
  TransmitStep pace_datagram(TransmitAssembly& a, SpaceTurn& t, const DatagramCost& cost);
  bool finish_datagram(TransmitAssembly& a, const SpaceTurn& t);
  void begin_datagram(TransmitAssembly& a, SpaceTurn& t);
  bool open_packet(TransmitAssembly& a, const SpaceTurn& t);
  TransmitStep write_close_packet(TransmitAssembly& a, const SpaceTurn& t);
  bool send_off_path_response(TransmitAssembly& a, const SpaceTurn& t);
  void write_packet_frames(TransmitAssembly& a, const SpaceTurn& t);
  // After the loop.
  void finish_last_packet(TransmitAssembly& a);
  void account_idle(TransmitAssembly& a);
  bool write_mtu_probe(TransmitAssembly& a);
  std::optional<Transmit> complete_transmit(TransmitAssembly& a);
};

// Turns what the endpoint hands its factory into a connection: pass it to Endpoint::connect.
std::unique_ptr<Connection> make_connection(ConnectionStart&& start);

// The idle timeout both sides accept: the smaller non-zero value in milliseconds, none when both
// are zero (RFC 9000 section 10.1).
std::optional<Duration> negotiate_idle_timeout(std::uint64_t local_ms, std::uint64_t peer_ms);

}  // namespace quic::core
