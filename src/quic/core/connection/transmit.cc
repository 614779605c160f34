// Transmission assembly: every byte a connection sends leaves through poll_transmit, which picks
// the spaces that get a packet, coalesces long-header packets into one datagram, batches equal
// datagrams for segmentation offload, and applies the anti-amplification limit, the congestion
// window and pacing; it also sends loss probes, close packets, path-validation packets and MTU
// probes, and keeps stream pacing admission in step with what left.
#include <algorithm>

#include <fmt/format.h>

#include "common/log.h"
#include "quic/core/assert.h"
#include "quic/core/congestion/convert.h"
#include "quic/core/connection/admission.h"
#include "quic/core/connection/connection.h"
#include "quic/core/connection/log_targets.h"
#include "quic/core/connection/packet_builder.h"
#include "quic/core/frame_encode.h"
#include "quic/core/frame_type.h"
#include "quic/core/varint.h"

namespace quic::core {
namespace {

namespace log = common::log;

constexpr std::size_t kMinInitialSize = 1200;  // client Initial datagrams, path validation, probe bound
constexpr std::size_t kCoalesceRoom = 87;      // plus the tag: room that lets another packet join a datagram
constexpr std::size_t kMaxGsoPadding = 16;     // most padding that keeps a datagram in the batch
constexpr std::size_t kCloseRoom = 25;         // a close frame's need beyond the ACK
constexpr std::uint64_t kAmplificationFactor = 3;
// ACK-only packets in a row after which the peer is asked to acknowledge (RFC 9000 section 13.2.4).
constexpr std::uint64_t kMaxAckOnlyRun = 1000;
// ACK-only packets in a row before the peer is asked at all. One is no run: it is the answer to a
// peer's lone PING, and a PING after it would be answered in turn, so that two endpoints that
// both ask keep an idle connection exchanging a PING each way per acknowledgement delay.
constexpr std::uint64_t kMinAckOnlyRun = 2;

constexpr std::array<SpaceId, 3> kSpaces{SpaceId::Initial, SpaceId::Handshake, SpaceId::Data};

void count_udp(UdpStats& stats, std::uint64_t datagrams, std::uint64_t bytes) {
  stats.datagrams = congestion::sat_add(stats.datagrams, datagrams);
  stats.bytes = congestion::sat_add(stats.bytes, bytes);
  stats.ios = congestion::sat_add(stats.ios, 1);
}

}  // namespace

std::size_t Connection::one_rtt_frame_room(std::size_t segment_size) const {
  const PacketSpace& data = space(SpaceId::Data);
  std::uint64_t pn = data.next_packet_number;
  if (pn == packet_number_filter.next_skipped) ++pn;
  const std::size_t pn_len = PacketNumber::for_send(pn, data.largest_acked_packet.value_or(0)).width;
  std::size_t tag = 16;
  if (data.keys) {
    tag = data.keys->packet.local->tag_len();
  } else if (zero_rtt_crypto) {
    tag = zero_rtt_crypto->packet->tag_len();
  }
  const std::size_t overhead = 1 + rem_cids.active().size() + pn_len + tag;
  return segment_size > overhead ? segment_size - overhead : 0;
}

SendableKinds Connection::space_can_send(SpaceId id, std::size_t frame_room) const {
  const PacketSpace& s = space(id);
  const bool zero_rtt = id == SpaceId::Data && side.side() == Side::Client && zero_rtt_crypto.has_value();
  if (!s.keys && !zero_rtt) return {};
  SendableKinds kinds;
  kinds.ack_due = s.pending_acks.immediate_ack_required && !s.pending_acks.ranges.empty();
  // Raised stream limits alone need no packet of their own while the peer has plenty left: they
  // ride on the next packet that goes anyway (in a ping-pong, the reply; for a peer that only
  // sends, the acknowledgement it gets as often as ever) instead of a datagram each way for them.
  // A loss probe sends what is queued, so it never waits.
  const bool pending_waits = id == SpaceId::Data && s.loss_probes == 0 && s.pending.holds_only_stream_limits() &&
                             streams.stream_limits_can_wait(s.pending);
  kinds.other_due =
      (!s.pending.is_empty() && (!pending_waits || kinds.ack_due)) || s.ping_pending || s.immediate_ack_pending;
  if (id == SpaceId::Data && !kinds.other_due) {
    kinds.other_due = path.challenge_pending || (prev_path && prev_path->challenge_pending) || !path_responses.empty() ||
                      !streams.pending.empty() || datagrams.front_fits(frame_room);
  }
  return kinds;
}

bool Connection::anything_to_send() const {
  const std::size_t room = one_rtt_frame_room(path.mtud.current_mtu);
  return std::any_of(kSpaces.begin(), kSpaces.end(), [&](SpaceId id) { return space_can_send(id, room).other_due; });
}

// What one transmission has assembled so far: the datagrams written into the buffer, the packet
// that is still open in the last of them, and what the gates decided on the way.
struct TransmitAssembly {
  Instant now;
  std::vector<std::uint8_t>& buffer;
  std::size_t limit;       // the most datagrams this call writes
  std::uint16_t mtu;
  bool closing;            // close packets only
  std::size_t count = 0;   // datagrams begun
  std::size_t datagram_start = 0;
  std::size_t segment_size = mtu;
  std::size_t buffer_capacity = 0;  // where the last datagram begun must end
  bool coalesce = true;    // another packet may join the last datagram
  bool pad_datagram = false;
  bool pad_to_segment = false;
  bool congestion_blocked = false;
  bool blocked_mark = false;  // the pacer refused: only ACK-only packets follow
  bool ack_only = false;
  std::optional<PacketBuilder> open{};
  std::optional<PacketContents> open_contents{};
  std::optional<Transmit> reply{};  // what poll_transmit returns when a step ends it early

  void finish_open(Connection& conn) {
    std::move(*open).finish_and_record(now, conn, std::move(open_contents), buffer);
    open.reset();
    open_contents.reset();
  }
};

// One space's turn in the space loop: what it has to send, and how its packet is treated.
struct SpaceTurn {
  SpaceId id;
  PacketSpace& s;
  bool data;
  bool zero_rtt;
  bool has_keys;
  SendableKinds kinds;
  bool ack_eliciting = false;
  bool candidate = false;  // may go as an ACK-only packet when the window or the pacer refuses
};

// What follows a step: the turn goes on (Proceed); or, after a turn, the same space again (the
// next datagram of a batch), the next space, no more packets, or poll_transmit returns `reply`.
enum class TransmitStep : std::uint8_t { Proceed, SameSpace, NextSpace, Stop, Return };

// The bytes a new datagram puts on the path, against the window it was measured with.
struct DatagramCost {
  std::size_t untracked;
  std::uint64_t bytes_to_send;
  std::uint64_t window;
  std::uint64_t in_flight;
};

std::optional<Transmit> Connection::poll_transmit(Instant now, std::size_t max_datagrams,
                                                  std::vector<std::uint8_t>& buffer) {
  max_datagrams = std::max<std::size_t>(max_datagrams, 1);
  begin_transmit(now);
  const std::uint16_t mtu = path.mtud.current_mtu;
  const std::size_t limit = datagram_limit(max_datagrams, mtu);
  if (prev_path && prev_path->challenge_pending) return send_previous_path_challenge(now, buffer);
  queue_loss_probes();

  // Nothing leaves a drained connection, nor a closed one without a close owed.
  const bool closing =
      std::holds_alternative<State::Closed>(state.kind) || std::holds_alternative<State::Draining>(state.kind);
  if (state.is_drained() || (closing && !close_to_current_remote)) {
    app_limited = AppLimitedState::Limited;
    return std::nullopt;
  }
  update_ack_frequency_request();
  ask_for_acknowledgement(now, closing);

  TransmitAssembly a{now, buffer, limit, mtu, closing};
  for (std::size_t si = 0; si < kSpaces.size();) {
    const TransmitStep step = assemble_in_space(a, kSpaces[si]);
    if (step == TransmitStep::NextSpace) ++si;
    if (step == TransmitStep::Stop) break;
    if (step == TransmitStep::Return) return a.reply;
  }

  finish_last_packet(a);
  account_idle(a);
  settle_never_first_packetized();
  if (a.buffer.empty() && state.is_established() && !write_mtu_probe(a)) return std::nullopt;
  return complete_transmit(a);
}

// Accounting, admission and the transmission sample's clock, before anything is written.
void Connection::begin_transmit(Instant now) {
  kill_on_accounting_fault();
  run_admission_step(now);
  settle_never_first_packetized();
  streams.update_sample_clock(now);
  // The send blocks a transfer needed go a while after everything written was acknowledged.
  streams.send_chunks.settle(now, streams.unacked_data != 0);
}

// How many datagrams this call may write.
std::size_t Connection::datagram_limit(std::size_t max_datagrams, std::uint16_t mtu) const {
  std::size_t limit = config->enable_segmentation_offload ? max_datagrams : 1;
  if (auto quantum = path.congestion->metrics().send_quantum) {
    limit = std::min<std::size_t>(limit, std::max<std::uint64_t>(1, *quantum / mtu));
  }
  return limit;
}

// A challenge owed to the path we migrated away from leaves alone, to that path.
std::optional<Transmit> Connection::send_previous_path_challenge(Instant now, std::vector<std::uint8_t>& buffer) {
  prev_path->challenge_pending = false;
  check(prev_path->challenge.has_value(), "a pending previous-path challenge without a token");
  const std::uint64_t token = *prev_path->challenge;
  buffer.reserve(buffer.size() + kMinInitialSize);
  auto builder = PacketBuilder::make(now, SpaceId::Data, prev_path_remote_cid, buffer,
                                     buffer.size() + kMinInitialSize, 0, false, *this);
  if (!builder) return std::nullopt;
  if (log::enabled(log::Level::Trace, kConnectionTarget)) {
    log::trace(kConnectionTarget, fmt::format("validating previous path with PATH_CHALLENGE {:08x}", token));
  }
  varint::encode(FrameType::PATH_CHALLENGE.value, buffer);
  put_uint_be(token, 8, buffer);
  counters.frame_tx.path_challenge = congestion::sat_add(counters.frame_tx.path_challenge, 1);
  builder->pad_datagram_to(kMinInitialSize);
  std::move(*builder).finish_and_record(now, *this, std::nullopt, buffer);
  count_udp(counters.udp_tx, 1, buffer.size());
  return Transmit{prev_path->remote, std::nullopt, buffer.size(), std::nullopt, local_ip};
}

// Loss probes owed after a probe timeout.
void Connection::queue_loss_probes() {
  space(SpaceId::Initial).maybe_queue_probe(false, streams);
  space(SpaceId::Handshake).maybe_queue_probe(false, streams);
  space(SpaceId::Data).maybe_queue_probe(peer_params.min_ack_delay.has_value(), streams);
}

// ACK_FREQUENCY when the delay the peer should use has moved.
void Connection::update_ack_frequency_request() {
  if (!config->ack_frequency) return;
  std::optional<Duration> last_requested;
  if (ack_frequency.in_flight) {
    last_requested = ack_frequency.in_flight->requested_max_ack_delay;
  } else if (ack_frequency.next_sequence > 0) {
    last_requested = ack_frequency.peer_max_ack_delay;
  }
  std::optional<Duration> peer_min;
  if (peer_params.min_ack_delay) peer_min = std::chrono::microseconds(peer_params.min_ack_delay->value());
  space(SpaceId::Data).pending.ack_frequency =
      highest_space == SpaceId::Data && peer_min.has_value() &&
      ack_frequency_due(*config->ack_frequency, path.rtt.current(), ack_frequency.peer_max_ack_delay, last_requested,
                        peer_min)
          .has_value();
}

// A peer only acknowledges ack-eliciting packets: while we only acknowledge, ask it once per RTT,
// so that our packet numbers never run far ahead of what it acknowledged.
void Connection::ask_for_acknowledgement(Instant now, bool closing) {
  if (closing || !state.is_established()) return;
  PacketSpace& data = space(SpaceId::Data);
  const auto last = data.time_of_last_ack_eliciting_packet;
  if (data.keys && data.non_ack_eliciting_tail >= kMinAckOnlyRun && !data.ping_pending &&
      (data.non_ack_eliciting_tail >= kMaxAckOnlyRun || !last || now - *last >= path.rtt.current())) {
    data.ping_pending = true;
  }
}

// One turn of the space loop: the space's packet joins the last datagram or begins the next one,
// then it is written (a close, an off-path response, or the space's frames).
TransmitStep Connection::assemble_in_space(TransmitAssembly& a, SpaceId id) {
  PacketSpace& s = space(id);
  const bool data = id == SpaceId::Data;
  const bool zero_rtt = data && !s.keys && side.side() == Side::Client && zero_rtt_crypto.has_value();
  const std::size_t frame_room = one_rtt_frame_room(a.segment_size);
  SpaceTurn t{id, s, data, zero_rtt, s.keys.has_value() || zero_rtt, space_can_send(id, frame_room)};
  if (!choose_packet_kind(a, t)) return TransmitStep::NextSpace;
  if (const TransmitStep room = make_datagram_room(a, t); room != TransmitStep::Proceed) return room;
  if (!open_packet(a, t)) {
    a.reply.reset();
    return TransmitStep::Return;
  }
  if (a.closing) return write_close_packet(a, t);
  if (send_off_path_response(a, t)) return TransmitStep::Return;
  write_packet_frames(a, t);
  // An ACK-only packet ends the call.
  return a.ack_only ? TransmitStep::Stop : TransmitStep::SameSpace;
}

// Whether the space takes a packet in this turn, and of which kind: ack-eliciting, a close, or
// acknowledgements alone.
bool Connection::choose_packet_kind(TransmitAssembly& a, SpaceTurn& t) const {
  if (!t.kinds.any() && !(a.closing && t.has_keys)) return false;
  // A close packet elicits nothing: neither the window nor the pacer holds it back.
  t.ack_eliciting = t.kinds.other_due && !a.closing;
  a.pad_to_segment = a.pad_to_segment || (t.data && config->pad_to_mtu);
  // An ACK-only packet is never held back: it ends the call, and the window or the pacer that
  // refuses the rest of a candidate space lets its acknowledgements go alone.
  t.candidate =
      t.has_keys && t.id != SpaceId::Initial && t.kinds.ack_due && !a.closing && !a.pad_to_segment && a.count == 0;
  a.ack_only = t.candidate && (!t.ack_eliciting || a.blocked_mark);
  if (a.blocked_mark) {
    if (!t.candidate) return false;
    t.ack_eliciting = false;
  }
  return true;
}

// The packet coalesces into the last datagram when room is left there; otherwise the gates must
// admit a new datagram, the last one is finished, and the new one begins.
TransmitStep Connection::make_datagram_room(TransmitAssembly& a, SpaceTurn& t) {
  const std::size_t tag =
      t.s.keys ? t.s.keys->packet.local->tag_len() : (t.zero_rtt ? zero_rtt_crypto->packet->tag_len() : 16);
  const std::size_t buffer_end =
      a.open ? std::max(a.buffer.size(), a.open->min_end) + a.open->tag_length : a.buffer.size();
  if (a.coalesce && a.buffer_capacity >= buffer_end && a.buffer_capacity - buffer_end >= kCoalesceRoom + tag) {
    if (a.open) a.finish_open(*this);
    return TransmitStep::Proceed;
  }
  if (const TransmitStep gate = admit_datagram(a, t); gate != TransmitStep::Proceed) return gate;
  if (a.open && !finish_datagram(a, t)) return TransmitStep::Stop;
  begin_datagram(a, t);
  return TransmitStep::Proceed;
}

// The datagram limit, the anti-amplification limit, the congestion window and the pacer, in
// that order, for a new datagram.
TransmitStep Connection::admit_datagram(TransmitAssembly& a, SpaceTurn& t) {
  if (a.count >= a.limit) return TransmitStep::Stop;
  // The new datagram must fit the limit as well (RFC 9000 section 8.1).
  if (!path.validated && congestion::sat_add(path.total_sent, (a.count + 1) * a.segment_size) >
                             congestion::sat_mul(kAmplificationFactor, path.total_recvd)) {
    log::trace(kConnectionTarget, "blocked by anti-amplification");
    path.pacing.refill(a.now);
    return TransmitStep::Stop;
  }
  if (!(t.ack_eliciting || a.pad_to_segment) || t.s.loss_probes != 0 || a.closing) return TransmitStep::Proceed;
  const std::size_t untracked = a.open ? a.buffer_capacity - a.open->header_layout.start : 0;
  const DatagramCost cost{untracked, a.segment_size + untracked, path.congestion->window(), path.in_flight_bytes};
  bool skip_pacing = a.ack_only;
  if (congestion::sat_add(cost.in_flight, cost.bytes_to_send) > cost.window) {
    if (t.data) streams.record_congestion_refusal(a.now, *path.congestion, cost.in_flight, cost.bytes_to_send);
    path.congestion->on_window_limited();
    path.pacing.refill(a.now);
    log::trace(kConnectionTarget, "blocked by congestion control");
    a.congestion_blocked = true;
    if (!t.candidate) return TransmitStep::NextSpace;
    a.ack_only = true;
    t.ack_eliciting = false;
    skip_pacing = true;
  }
  if (skip_pacing) return TransmitStep::Proceed;
  return pace_datagram(a, t, cost);
}

// The pacer's word on a new datagram; a refused candidate space still sends its acknowledgements.
TransmitStep Connection::pace_datagram(TransmitAssembly& a, SpaceTurn& t, const DatagramCost& cost) {
  const congestion::PacingHint hint = path.congestion->pacing_hint();
  Duration interval = path.rtt.current();
  if (const auto* w = std::get_if<congestion::PacingHint::WindowRtt>(&hint.hint); w && w->rtt) interval = *w->rtt;
  const std::uint64_t room = congestion::sat_sub(cost.window, congestion::sat_add(cost.untracked, cost.in_flight));
  const auto at = path.pacing.delay(pacing_input(hint, interval, cost.window), interval, cost.bytes_to_send, a.mtu,
                                    cost.window, room, a.now);
  if (!at) return TransmitStep::Proceed;
  timers.set(Timer::Pacing, *at);
  if (t.data) streams.record_pacing_refusal(a.now, *path.congestion, cost.in_flight, cost.bytes_to_send, *at);
  log::trace(kConnectionTarget, "blocked by pacing");
  a.congestion_blocked = true;
  if (t.candidate) {
    a.ack_only = true;
    t.ack_eliciting = false;
    return TransmitStep::Proceed;
  }
  a.blocked_mark = true;
  return a.count > 0 ? TransmitStep::Stop : TransmitStep::NextSpace;
}

// The datagram before the new one is done: a batch's datagrams are padded to the segment size,
// and the batch ends where padding would cost too much. False: no further datagram.
bool Connection::finish_datagram(TransmitAssembly& a, const SpaceTurn& t) {
  if (a.pad_datagram) a.open->pad_datagram_to(kMinInitialSize);
  if (a.count >= 2 || a.pad_to_segment) {
    const std::size_t unpadded = std::max(a.buffer.size(), a.open->min_end) - a.datagram_start + a.open->tag_length;
    if ((unpadded + kMaxGsoPadding < a.segment_size && !a.pad_to_segment) ||
        a.datagram_start + a.segment_size > a.buffer_capacity) {
      if (log::enabled(log::Level::Trace, kConnectionTarget)) {
        log::trace(kConnectionTarget, fmt::format("GSO truncated by demand for {} padding bytes or loss probe",
                                        a.segment_size > unpadded ? a.segment_size - unpadded : 0));
      }
      return false;
    }
    a.open->pad_datagram_to(a.segment_size);
  }
  a.finish_open(*this);
  if (a.count == 1) {
    // The first datagram sets the batch's segment size.
    a.segment_size = a.buffer.size();
    a.buffer_capacity = a.buffer.size();
    if (t.data && !space_can_send(SpaceId::Data, one_rtt_frame_room(a.segment_size)).any()) return false;
  }
  return true;
}

// A new datagram begins: a loss probe keeps it small.
void Connection::begin_datagram(TransmitAssembly& a, SpaceTurn& t) {
  std::size_t datagram_size = a.segment_size;
  if (t.s.loss_probes > 0) {
    --t.s.loss_probes;
    datagram_size = std::min(a.segment_size, kMinInitialSize);
  }
  a.buffer_capacity += datagram_size;
  if (a.buffer.capacity() < a.buffer_capacity && a.buffer.capacity() - a.buffer.size() < a.limit * a.segment_size) {
    a.buffer.reserve(std::max(a.buffer_capacity, a.buffer.size() + a.limit * a.segment_size));
  }
  ++a.count;
  a.coalesce = true;
  a.pad_datagram = false;
  a.datagram_start = a.buffer.size();
}

// Opens the space's packet where the datagram stands. False when the keys' confidentiality limit
// aborted the connection.
bool Connection::open_packet(TransmitAssembly& a, const SpaceTurn& t) {
  // A client's first Handshake packet ends its use of the Initial keys.
  if (t.id == SpaceId::Handshake && side.side() == Side::Client && space(SpaceId::Initial).keys) {
    discard_space(a.now, SpaceId::Initial);
  }
  if (prev_crypto) prev_crypto->update_unacked = false;
  a.open = PacketBuilder::make(a.now, t.id, rem_cids.active(), a.buffer, a.buffer_capacity, a.datagram_start,
                               t.ack_eliciting, *this);
  if (!a.open) return false;
  a.coalesce = !a.open->short_header_form;
  a.pad_datagram = a.pad_datagram || (t.id == SpaceId::Initial && (side.side() == Side::Client || t.ack_eliciting));
  return true;
}

// Close packets go in every space that has keys, up to the highest.
TransmitStep Connection::write_close_packet(TransmitAssembly& a, const SpaceTurn& t) {
  log::trace(kConnectionTarget, "sending CONNECTION_CLOSE");
  if (!t.s.pending_acks.ranges.empty()) {
    PacketContents dropped;
    write_ack_frame(a.now, t.id, dropped, a.buffer);
  }
  if (a.buffer.size() + kCloseRoom < a.open->max_end) {
    const std::size_t room = a.open->max_end - a.buffer.size();
    if (const auto* closed = std::get_if<State::Closed>(&state.kind)) {
      const bool transport = std::holds_alternative<frame::ConnectionClose>(closed->reason.close);
      if (t.data || transport) {
        frame::encode_application_close(closed->reason, a.buffer, room);
      } else {
        // An application's reason stays out of packets that are not end-to-end protected yet.
        frame::encode_connection_close(frame::ConnectionClose{Code::APPLICATION_ERROR, std::nullopt, {}}, a.buffer,
                                       room);
      }
    } else {
      frame::encode_connection_close(frame::ConnectionClose{Code::NO_ERROR, std::nullopt, {}}, a.buffer, room);
    }
    counters.frame_tx.connection_close = congestion::sat_add(counters.frame_tx.connection_close, 1);
  }
  if (t.id == highest_space) {
    close_to_current_remote = false;
    return TransmitStep::Stop;
  }
  return TransmitStep::NextSpace;
}

// A response owed to another address leaves alone, to that address. True when it went (`reply`).
bool Connection::send_off_path_response(TransmitAssembly& a, const SpaceTurn& t) {
  if (!t.data || a.ack_only || a.count != 1 || a.open->header_layout.start != 0) return false;
  const auto* latest = path_responses.latest();
  if (!latest || latest->remote == path.remote) return false;
  const PathResponseQueue::Entry response = path_responses.pop_latest();
  if (log::enabled(log::Level::Trace, kConnectionTarget)) {
    log::trace(kConnectionTarget, fmt::format("PATH_RESPONSE {:08x} (off-path)", response.token));
  }
  varint::encode(FrameType::PATH_RESPONSE.value, a.buffer);
  put_uint_be(response.token, 8, a.buffer);
  counters.frame_tx.path_response = congestion::sat_add(counters.frame_tx.path_response, 1);
  // That address has not been validated: never more than 3 times what it sent (RFC 9000 section 8.2.2).
  a.open->pad_datagram_to(std::min(
      kMinInitialSize, static_cast<std::size_t>(congestion::sat_mul(kAmplificationFactor, response.datagram_size))));
  PacketContents contents;
  contents.unretransmittable = true;
  std::move(*a.open).finish_and_record(a.now, *this, std::move(contents), a.buffer);
  count_udp(counters.udp_tx, 1, a.buffer.size());
  a.reply = Transmit{response.remote, std::nullopt, a.buffer.size(), std::nullopt, local_ip};
  return true;
}

// The packet's frames: its acknowledgements alone, or the space's frames in their fixed order.
// An acknowledgement sent settles what the space owed.
void Connection::write_packet_frames(TransmitAssembly& a, const SpaceTurn& t) {
  PacketContents contents;
  if (a.ack_only) {
    write_ack_frame(a.now, t.id, contents, a.buffer);
  } else {
    contents = fill_packet(a.now, t.id, a.buffer, a.open->max_end, a.open->packet_number);
  }
  a.pad_datagram = a.pad_datagram || contents.needs_padding;
  if (contents.acked_up_to) {
    AckTracker& acks = t.s.pending_acks;
    acks.immediate_ack_required = false;
    acks.ack_eliciting_since_last_ack = 0;
    acks.non_ack_eliciting_since_last_ack = 0;
    acks.earliest_ack_eliciting.reset();
    acks.largest_acked = acks.largest_ack_eliciting;
    if (t.data) timers.stop(Timer::MaxAckDelay);
  }
  a.open_contents = std::move(contents);
}

// The last packet is padded and finished, and the controller learns what left.
void Connection::finish_last_packet(TransmitAssembly& a) {
  if (!a.open) return;
  if (a.pad_datagram) a.open->pad_datagram_to(kMinInitialSize);
  if (a.pad_to_segment && a.buffer_capacity >= a.datagram_start + a.segment_size) {
    a.open->pad_datagram_to(a.segment_size);
  }
  const std::uint64_t last_pn = a.open->packet_number;
  a.finish_open(*this);
  path.congestion->on_sent(a.now, a.buffer.size(), last_pn);
  run_admission_step(a.now);
}

// Busy when anything was written or refused; otherwise the controller hears the connection is
// application-limited, unless stream pacing admission holds data back.
void Connection::account_idle(TransmitAssembly& a) {
  if (!a.buffer.empty() || a.congestion_blocked) {
    app_limited = AppLimitedState::Busy;
    return;
  }
  arm_admission_idle_hold();
  const bool holds = admission_holds();
  if (!holds) path.pacing.refill(a.now);
  if (holds) {
    app_limited = AppLimitedState::Deferred;
  } else {
    app_limited = AppLimitedState::Limited;
    path.congestion->on_app_limited(path.in_flight_bytes);
    path.congestion->on_app_limited_since(a.now);
  }
}

// An MTU probe (RFC 8899) when nothing else went. False when the keys' confidentiality limit
// aborted the connection.
bool Connection::write_mtu_probe(TransmitAssembly& a) {
  std::uint64_t next = space(SpaceId::Data).next_packet_number;
  if (next == packet_number_filter.next_skipped) ++next;
  auto probe = path.mtud.poll_probe(a.now, next);
  if (!probe) return true;
  const std::size_t probe_size = *probe;
  a.buffer.reserve(probe_size);
  auto builder = PacketBuilder::make(a.now, SpaceId::Data, rem_cids.active(), a.buffer, probe_size, 0, true, *this);
  if (!builder) return false;
  varint::encode(FrameType::PING.value, a.buffer);
  counters.frame_tx.ping = congestion::sat_add(counters.frame_tx.ping, 1);
  if (peer_params.min_ack_delay) {
    varint::encode(FrameType::IMMEDIATE_ACK.value, a.buffer);
    counters.frame_tx.immediate_ack = congestion::sat_add(counters.frame_tx.immediate_ack, 1);
  }
  builder->pad_datagram_to(probe_size);
  PacketContents contents;
  contents.unretransmittable = true;
  std::move(*builder).finish_and_record(a.now, *this, std::move(contents), a.buffer);
  counters.path.sent_plpmtud_probes = congestion::sat_add(counters.path.sent_plpmtud_probes, 1);
  a.count = 1;
  if (log::enabled(log::Level::Trace, kConnectionTarget)) log::trace(kConnectionTarget, "writing MTUD probe", {{"probe_size", probe_size}});
  return true;
}

// What was written goes to the path as one send: a batch names its segment size.
std::optional<Transmit> Connection::complete_transmit(TransmitAssembly& a) {
  if (a.buffer.empty()) return std::nullopt;
  if (log::enabled(log::Level::Trace, kConnectionTarget)) {
    log::trace(kConnectionTarget, fmt::format("sending {} bytes in {} datagrams", a.buffer.size(), a.count));
  }
  path.total_sent = congestion::sat_add(path.total_sent, a.buffer.size());
  count_udp(counters.udp_tx, a.count, a.buffer.size());
  return Transmit{path.remote, path.sending_ecn ? std::optional<EcnCodepoint>(EcnCodepoint::Ect0) : std::nullopt,
                  a.buffer.size(), a.count > 1 ? std::optional<std::size_t>(a.segment_size) : std::nullopt, local_ip};
}

}  // namespace quic::core
