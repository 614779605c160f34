// One TCP endpoint of the stack. The bridge creates one per admitted SYN and puts it into Listen
// for exactly that peer; from then on the interface feeds it every segment it accepts
// (process_segment) and asks it for at most one outgoing segment per poll (dispatch). It never
// opens a connection itself.
//
//   TcpSocket s(storage::RingBuffer(327'660), storage::RingBuffer(327'660));
//   s.set_nagle_enabled(false);  s.set_keep_alive(28 * kSecond);
//   (void)s.listen(local, peer);
//   auto reply = process_segment(s, ctx, ip, segment);     // the interface sends it at once
//   (void)s.dispatch(ctx, emit);                           // at most one segment
//   s.poll_at(mtu);                                        // when to call dispatch again
//
// Sans-I/O: every call that needs the time takes it (through the context), nothing here waits,
// locks or allocates per segment. There is no congestion window: what is in flight is bounded by
// the peer's window and MSS; the delivery model (a record the bridge attaches) advises the
// bridge how much to hand the socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "common/function_ref.h"
#include "common/result.h"
#include "ipstack/base/instant.h"
#include "ipstack/base/rand.h"
#include "ipstack/socket/tcp/delivery/link.h"
#include "ipstack/socket/tcp/rtt.h"
#include "ipstack/socket/tcp/scoreboard.h"
#include "ipstack/socket/tcp/timers.h"
#include "ipstack/storage/assembler.h"
#include "ipstack/storage/ring_buffer.h"
#include "ipstack/wire/address.h"
#include "ipstack/wire/tcp.h"

namespace ipstack::socket::tcp {

enum class State : std::uint8_t {
  Closed,
  Listen,
  SynSent,
  SynReceived,
  Established,
  FinWait1,
  FinWait2,
  CloseWait,
  Closing,
  LastAck,
  TimeWait,
};
// "CLOSED", "LISTEN", "SYN-SENT", …
std::string_view to_string(State state);
// The states in which the socket sends data (or its FIN after it).
inline bool is_data_state(State s) {
  return s == State::Established || s == State::FinWait1 || s == State::CloseWait || s == State::Closing ||
         s == State::LastAck;
}

struct TcpConnectionTuple {
  wire::IpEndpoint local;
  wire::IpEndpoint remote;
  friend bool operator==(const TcpConnectionTuple&, const TcpConnectionTuple&) = default;
};

struct IpListenEndpoint {
  std::optional<wire::IpAddress> addr;
  std::uint16_t port = 0;  // 0: none
};

enum class ListenError : std::uint8_t { Unaddressable, InvalidState };
enum class RecvError : std::uint8_t { InvalidState, Finished };
enum class SendError : std::uint8_t { InvalidState };

// What segment processing and dispatch need of the interface: its clock, random generator (the
// initial sequence numbers), MTU, and the delivery record table (none: no delivery model).
struct Context {
  base::Instant now{};
  base::Rand* rand = nullptr;
  std::size_t mtu = 1500;
  delivery::DeliveryRecordTable* deliveries = nullptr;
};

using Segment = std::pair<wire::IpRepr, wire::TcpRepr>;
struct SegmentIntake;

class TcpSocket {
 public:
  static constexpr std::size_t kMaxReceiveBuffer = std::size_t{1} << 30;
  static constexpr base::Duration kTimeWait = 10 * base::kSecond;
  static constexpr base::Duration kChallengeAckSpacing = base::kSecond;
  static constexpr std::size_t kDefaultMss = 536;
  // A peer that never answers our SYN|ACK gets it this many times more, each after the backed-off
  // retransmission timeout (0.7 s doubling to the 10 s ceiling: the last at 20.5 s), and at the end
  // of the last timeout (30.5 s) the connection is reset: a bare SYN holds a socket, and whatever the
  // application opened for it, no longer than that.
  static constexpr std::uint8_t kMaxSynAckRetransmissions = 5;

  // A receive buffer above 1 GiB stops the process.
  TcpSocket(storage::RingBuffer rx, storage::RingBuffer tx);

  // Settings; they survive reset().
  void set_nagle_enabled(bool on) { nagle_ = on; }
  void set_keep_alive(std::optional<base::Duration> interval);
  void set_timeout(std::optional<base::Duration> timeout) { timeout_ = timeout; }
  void set_ack_delay(std::optional<base::Duration> delay) { ack_delay_ = delay; }
  void set_hop_limit(std::optional<std::uint8_t> hop_limit) { hop_limit_ = hop_limit; }
  void set_quick_ack_budget(std::uint8_t segments) {
    quick_ack_budget_ = segments;
    quick_ack_remaining_ = segments;
  }
  void set_tsval_generator(std::function<std::uint32_t()> generator) { tsval_generator_ = std::move(generator); }

  // User operations.
  common::Result<void, ListenError> listen(const wire::IpEndpoint& local, const wire::IpEndpoint& peer);
  // The FIN follows what is queued; in SYN-RECEIVED it waits for the handshake to complete.
  void close();
  void abort();
  // Offers `writer` the contiguous readable run; it returns how many bytes it took.
  common::Result<std::size_t, RecvError> recv_into(common::FunctionRef<std::size_t(std::span<const std::uint8_t>)> writer);
  common::Result<std::size_t, RecvError> recv_slice(std::span<std::uint8_t> out);
  // Appends to the send buffer what fits of `data`, or up to `max` bytes from `source`.
  common::Result<std::size_t, SendError> send_slice(std::span<const std::uint8_t> data);
  common::Result<std::size_t, SendError> send_from(storage::RingBuffer& source, std::size_t max);
  void reset();

  // Interface side.
  bool accepts(const wire::IpRepr& ip, const wire::TcpRepr& segment) const;
  // Emits at most one segment through `emit` (false: the device had no buffer, nothing after the
  // emit happens). False when emit failed.
  using Emit = common::FunctionRef<bool(const wire::IpRepr&, const wire::TcpRepr&)>;
  bool dispatch(Context& ctx, Emit emit);
  base::PollAt poll_at(std::size_t mtu) const;
  // When the connection ends by itself (the idle timeout, the end of TIME-WAIT, the last SYN|ACK
  // left unanswered); enforce_timers ends it then without sending, for a caller that cannot send.
  std::optional<base::Instant> connection_deadline() const;
  void enforce_timers(base::Instant now);
  // The pure ACK answering `ip`/`segment`. A SACK peer gets the out-of-order ranges held, the
  // one holding the latest segment first, as many as the option space takes; `duplicate`, the
  // range of a segment whose bytes were all held already, goes before them as a D-SACK block
  // (RFC 2883), which tells the peer that its retransmission was needless.
  using SeqRange = std::pair<std::uint32_t, std::uint32_t>;
  Segment ack_reply(const wire::IpRepr& ip, const wire::TcpRepr& segment, std::optional<SeqRange> duplicate = {});
  // The reset answering an offending segment.
  static Segment rst_reply(const wire::IpRepr& ip, const wire::TcpRepr& segment);

  // Queries (both halves use them).
  bool seq_to_transmit(std::size_t mtu) const;
  bool ack_to_transmit() const;
  bool immediate_ack_to_transmit() const;
  bool window_to_update() const;

  // Observation.
  State state() const { return state_; }
  const std::optional<TcpConnectionTuple>& tuple() const { return tuple_; }
  wire::SeqNumber send_unacked() const { return send_unacked_; }
  wire::SeqNumber send_next() const { return send_next_; }
  wire::SeqNumber recv_next() const { return recv_start_ + rx_.len(); }
  std::size_t peer_window() const { return peer_window_; }
  std::size_t peer_mss() const { return peer_mss_; }
  // The payload of a full segment on a link of `mtu`: the smaller of the peer's MSS and ours.
  std::size_t send_mss(std::size_t mtu) const { return std::min(peer_mss_, local_mss(mtu)); }
  bool peer_sack_permitted() const { return peer_sack_permitted_; }
  std::optional<std::uint8_t> peer_window_scale() const { return peer_window_scale_; }
  std::uint8_t local_window_shift() const { return local_window_shift_; }
  std::uint8_t dup_ack_count() const { return dup_ack_count_; }
  std::optional<wire::SeqNumber> recovery_point() const { return recovery_point_; }
  std::uint8_t syn_ack_retransmissions() const { return syn_ack_retransmissions_; }
  bool rx_fin_received() const { return rx_fin_received_; }
  const RttEstimator& rtt() const { return rtt_; }
  const RetransmitTimer& timer() const { return timer_; }
  const AckDelayTimer& ack_delay_timer() const { return ack_delay_timer_; }
  const SackScoreboard& scoreboard() const { return scoreboard_; }
  const storage::Assembler& assembler() const { return assembler_; }
  const storage::RingBuffer& rx_buffer() const { return rx_; }
  const storage::RingBuffer& tx_buffer() const { return tx_; }
  std::optional<base::Instant> persist_at() const { return persist_at_; }
  delivery::DeliveryLink& delivery() { return delivery_; }
  const delivery::DeliveryLink& delivery() const { return delivery_; }

 private:
  friend std::optional<Segment> process_segment(TcpSocket& socket, Context& ctx, const wire::IpRepr& ip,
                                                const wire::TcpRepr& segment);
  friend class delivery::Hooks;

  // The steps of process_segment, in order. A step that answers false ends the processing, with
  // the intake's reply (if any) for the interface to send.
  bool check_ack(SegmentIntake& in);
  bool check_window(SegmentIntake& in);
  void measure_ack(SegmentIntake& in);
  void hold_early_fin(SegmentIntake& in);
  bool change_state(SegmentIntake& in);
  bool synchronized_state(SegmentIntake& in);
  void take_peer_window(SegmentIntake& in);
  void release_acknowledged(SegmentIntake& in);
  void retransmission_side(SegmentIntake& in);
  std::optional<Segment> take_payload(SegmentIntake& in);
  bool unexpected_segment(const SegmentIntake& in) const;  // logs it; false
  // In a loss recovery, the octets the scoreboard resends next (none when new data goes first or
  // nothing is to be resent).
  struct Resend {
    wire::SeqNumber seq;
    std::size_t size = 0;
  };
  std::optional<Resend> resend_choice(std::size_t mtu) const;
  bool new_data_to_transmit(std::size_t mtu) const;
  // A recovery may put another segment into the network while fewer octets are in flight (by the
  // scoreboard's count) than the peer's window: the stack's only bound in place of a congestion
  // window.
  bool pipe_has_room(std::size_t mtu) const;
  // Whether three duplicates or the scoreboard's evidence of a loss at `ack` may start a fast
  // retransmit: not inside the recovery of an earlier one.
  bool may_start_recovery(wire::SeqNumber ack) const;
  void take_fin();

  void set_state(State state);
  std::optional<Segment> challenge_ack(base::Instant now, const wire::IpRepr& ip, const wire::TcpRepr& segment);
  void timer_after_ack(base::Instant now, std::size_t ack_len, bool ack_all, bool sampled);
  void arm_retransmit(base::Instant now);
  void passive_open(Context& ctx, const wire::IpRepr& ip, const wire::TcpRepr& segment);
  void ack_side(Context& ctx, const wire::TcpRepr& segment, std::size_t old_window);
  bool receive_payload(base::Instant now, std::span<const std::uint8_t> payload, std::size_t offset);
  void delayed_ack(base::Instant now);
  void update_persist(base::Instant now);
  bool persist_wanted() const;
  bool syn_ack_exhausted() const {
    return state_ == State::SynReceived && syn_ack_retransmissions_ >= kMaxSynAckRetransmissions;
  }
  std::uint16_t window_field() const;
  std::size_t local_mss(std::size_t mtu) const;
  void drop_tuple() { tuple_.reset(); }

  // Buffers and reassembly.
  storage::RingBuffer rx_;
  storage::RingBuffer tx_;
  storage::Assembler assembler_;
  bool rx_fin_received_ = false;

  // Addressing.
  State state_ = State::Closed;
  std::optional<TcpConnectionTuple> tuple_;
  IpListenEndpoint listen_endpoint_;
  std::optional<wire::IpEndpoint> listen_peer_;
  std::optional<std::uint8_t> hop_limit_;

  // Sequence space.
  wire::SeqNumber send_unacked_;
  wire::SeqNumber send_next_;
  wire::SeqNumber recv_start_;
  std::optional<wire::SeqNumber> last_ack_sent_;
  std::uint16_t last_window_sent_ = 0;
  std::size_t peer_window_ = 0;
  std::optional<std::uint8_t> peer_window_scale_;
  std::uint8_t local_window_shift_ = 0;
  std::size_t peer_mss_ = kDefaultMss;
  bool peer_sack_permitted_ = false;
  std::uint32_t last_peer_tsval_ = 0;
  std::function<std::uint32_t()> tsval_generator_;
  std::optional<wire::SeqNumber> last_rx_seq_;
  std::optional<wire::SeqNumber> last_rx_ack_;
  std::uint8_t dup_ack_count_ = 0;
  std::optional<wire::SeqNumber> recovery_point_;
  // The oldest unacknowledged octet when the retransmission timer last expired.
  std::optional<wire::SeqNumber> timeout_unacked_;
  std::uint8_t syn_ack_retransmissions_ = 0;
  // close() came in SYN-RECEIVED: it takes effect when the handshake completes.
  bool close_queued_ = false;

  // Timers and settings.
  RttEstimator rtt_;
  RetransmitTimer timer_;
  AckDelayTimer ack_delay_timer_;
  SackScoreboard scoreboard_;
  std::optional<base::Duration> timeout_;
  std::optional<base::Duration> keep_alive_;
  std::optional<base::Duration> ack_delay_ = 10 * base::kMillisecond;
  bool nagle_ = true;
  std::optional<base::Instant> last_activity_;
  base::Instant challenge_ack_at_{};
  std::uint8_t quick_ack_budget_ = 0;
  std::uint8_t quick_ack_remaining_ = 0;
  // The zero-window probe: while the peer's window is closed with data queued and nothing in
  // flight, a probe goes out on the retransmission schedule, so that a lost window update does
  // not stall the connection until the next keep-alive.
  std::optional<base::Instant> persist_at_;
  base::Duration persist_delay_{};

  delivery::DeliveryLink delivery_;
};

// The arrival of one segment that `socket.accepts`: the acceptability tests, resets, the state
// change and the intake of ACK, window and payload. The reply, if any, is for the interface to
// send at once.
std::optional<Segment> process_segment(TcpSocket& socket, Context& ctx, const wire::IpRepr& ip,
                                       const wire::TcpRepr& segment);

}  // namespace ipstack::socket::tcp
