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
#include "quic/core/connection/packet_builder.h"
#include "quic/core/frame_encode.h"
#include "quic/core/frame_type.h"
#include "quic/core/varint.h"

namespace quic::core {
namespace {

namespace log = common::log;
constexpr std::string_view kTarget = "quic::core::connection";

constexpr std::size_t kMinInitialSize = 1200;  // client Initial datagrams, path validation, probe bound
constexpr std::size_t kCoalesceRoom = 87;      // plus the tag: room that lets another packet join a datagram
constexpr std::size_t kMaxGsoPadding = 16;     // most padding that keeps a datagram in the batch
constexpr std::size_t kCloseRoom = 25;         // a close frame's need beyond the ACK
constexpr std::uint64_t kAmplificationFactor = 3;
// ACK-only packets in a row after which the peer is asked to acknowledge (RFC 9000 section 13.2.4).
constexpr std::uint64_t kMaxAckOnlyRun = 1000;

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
  kinds.other_due = !s.pending.is_empty() || s.ping_pending || s.immediate_ack_pending;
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

std::optional<Transmit> Connection::poll_transmit(Instant now, std::size_t max_datagrams,
                                                  std::vector<std::uint8_t>& buffer) {
  max_datagrams = std::max<std::size_t>(max_datagrams, 1);
  // 1-3: accounting, admission, the transmission sample's clock.
  kill_on_accounting_fault();
  run_admission_step(now);
  settle_never_first_packetized();
  streams.update_sample_clock(now);
  // The send blocks a transfer needed go a while after everything written was acknowledged.
  streams.send_chunks.settle(now, streams.unacked_data != 0);

  // 4. How many datagrams this call may write.
  const std::uint16_t mtu = path.mtud.current_mtu;
  std::size_t limit = config->enable_segmentation_offload ? max_datagrams : 1;
  if (auto quantum = path.congestion->metrics().send_quantum) {
    limit = std::min<std::size_t>(limit, std::max<std::uint64_t>(1, *quantum / mtu));
  }

  // 5. A challenge owed to the path we migrated away from.
  if (prev_path && prev_path->challenge_pending) {
    prev_path->challenge_pending = false;
    check(prev_path->challenge.has_value(), "a pending previous-path challenge without a token");
    const std::uint64_t token = *prev_path->challenge;
    buffer.reserve(buffer.size() + kMinInitialSize);
    auto builder = PacketBuilder::make(now, SpaceId::Data, prev_path_remote_cid, buffer,
                                       buffer.size() + kMinInitialSize, 0, false, *this);
    if (!builder) return std::nullopt;
    if (log::enabled(log::Level::Trace, kTarget)) {
      log::trace(kTarget, fmt::format("validating previous path with PATH_CHALLENGE {:08x}", token));
    }
    varint::encode(FrameType::PATH_CHALLENGE.value, buffer);
    put_uint_be(token, 8, buffer);
    counters.frame_tx.path_challenge = congestion::sat_add(counters.frame_tx.path_challenge, 1);
    builder->pad_datagram_to(kMinInitialSize);
    std::move(*builder).finish_and_record(now, *this, std::nullopt, buffer);
    count_udp(counters.udp_tx, 1, buffer.size());
    return Transmit{prev_path->remote, std::nullopt, buffer.size(), std::nullopt, local_ip};
  }

  // 6. Loss probes owed after a probe timeout.
  space(SpaceId::Initial).maybe_queue_probe(false, streams);
  space(SpaceId::Handshake).maybe_queue_probe(false, streams);
  space(SpaceId::Data).maybe_queue_probe(peer_params.min_ack_delay.has_value(), streams);

  // 7. Nothing leaves a drained connection, nor a closed one without a close owed.
  const bool closing_state = std::holds_alternative<State::Closed>(state.kind) ||
                             std::holds_alternative<State::Draining>(state.kind);
  if (state.is_drained() || (closing_state && !close_to_current_remote)) {
    app_limited = AppLimitedState::Limited;
    return std::nullopt;
  }
  const bool closing = closing_state;

  // 8. ACK_FREQUENCY when the delay the peer should use has moved.
  if (config->ack_frequency) {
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
  if (!closing && state.is_established()) {
    PacketSpace& data = space(SpaceId::Data);
    const auto last = data.time_of_last_ack_eliciting_packet;
    if (data.keys && data.non_ack_eliciting_tail > 0 && !data.ping_pending &&
        (data.non_ack_eliciting_tail >= kMaxAckOnlyRun || !last || now - *last >= path.rtt.current())) {
      data.ping_pending = true;
    }
  }

  // 9. The space loop.
  std::size_t count = 0;
  std::size_t datagram_start = 0;
  std::size_t segment_size = mtu;
  std::size_t buffer_capacity = 0;
  bool coalesce = true;
  bool pad_datagram = false;
  bool pad_to_segment = false;
  bool congestion_blocked = false;
  bool blocked_mark = false;
  bool ack_only = false;
  std::optional<PacketBuilder> open;
  std::optional<PacketContents> open_contents;

  auto finish_open = [&]() {
    std::move(*open).finish_and_record(now, *this, std::move(open_contents), buffer);
    open.reset();
    open_contents.reset();
  };

  bool done = false;
  for (std::size_t si = 0; si < kSpaces.size() && !done;) {
    const SpaceId id = kSpaces[si];
    PacketSpace& s = space(id);
    const bool data = id == SpaceId::Data;
    const bool zero_rtt = data && !s.keys && side.side() == Side::Client && zero_rtt_crypto.has_value();
    const bool has_keys = s.keys.has_value() || zero_rtt;

    // 9.1-9.3
    const std::size_t frame_room = one_rtt_frame_room(segment_size);
    const SendableKinds kinds = space_can_send(id, frame_room);
    if (!kinds.any() && !(closing && has_keys)) {
      ++si;
      continue;
    }
    // A close packet elicits nothing: neither the window nor the pacer holds it back.
    bool ack_eliciting = kinds.other_due && !closing;
    // 9.4-9.6
    pad_to_segment = pad_to_segment || (data && config->pad_to_mtu);
    // An ACK-only packet is never held back: it ends the call, and the window or the pacer that
    // refuses the rest of a candidate space lets its acknowledgements go alone.
    const bool candidate =
        has_keys && id != SpaceId::Initial && kinds.ack_due && !closing && !pad_to_segment && count == 0;
    ack_only = candidate && (!ack_eliciting || blocked_mark);
    if (blocked_mark) {
      if (!candidate) {
        ++si;
        continue;
      }
      ack_eliciting = false;
    }
    // 9.7
    const std::size_t tag =
        s.keys ? s.keys->packet.local->tag_len() : (zero_rtt ? zero_rtt_crypto->packet->tag_len() : 16);
    const std::size_t buffer_end = open ? std::max(buffer.size(), open->min_end) + open->tag_length : buffer.size();

    // 9.8-9.9
    if (coalesce && buffer_capacity >= buffer_end && buffer_capacity - buffer_end >= kCoalesceRoom + tag) {
      if (open) finish_open();
    } else {
      // 9.9.1
      if (count >= limit) break;
      // 9.9.2: the new datagram must fit the limit as well (RFC 9000 section 8.1).
      if (!path.validated && congestion::sat_add(path.total_sent, (count + 1) * segment_size) >
                                 congestion::sat_mul(kAmplificationFactor, path.total_recvd)) {
        log::trace(kTarget, "blocked by anti-amplification");
        path.pacing.refill(now);
        break;
      }
      // 9.9.3-9.9.4
      bool skip_pacing = ack_only;
      if ((ack_eliciting || pad_to_segment) && s.loss_probes == 0 && !closing) {
        const std::size_t untracked = open ? buffer_capacity - open->header_layout.start : 0;
        const std::uint64_t bytes_to_send = segment_size + untracked;
        const std::uint64_t window = path.congestion->window();
        const std::uint64_t in_flight = path.in_flight_bytes;
        if (congestion::sat_add(in_flight, bytes_to_send) > window) {
          if (data) streams.record_congestion_refusal(now, *path.congestion, in_flight, bytes_to_send);
          path.congestion->on_window_limited();
          path.pacing.refill(now);
          log::trace(kTarget, "blocked by congestion control");
          congestion_blocked = true;
          if (!candidate) {
            ++si;
            continue;
          }
          ack_only = true;
          ack_eliciting = false;
          skip_pacing = true;
        }
        if (!skip_pacing) {
          const congestion::PacingHint hint = path.congestion->pacing_hint();
          Duration interval = path.rtt.current();
          if (const auto* w = std::get_if<congestion::PacingHint::WindowRtt>(&hint.hint); w && w->rtt) interval = *w->rtt;
          const std::uint64_t room = congestion::sat_sub(window, congestion::sat_add(untracked, in_flight));
          if (auto at = path.pacing.delay(pacing_input(hint, interval, window), interval, bytes_to_send, mtu, window,
                                          room, now)) {
            timers.set(Timer::Pacing, *at);
            if (data) streams.record_pacing_refusal(now, *path.congestion, in_flight, bytes_to_send, *at);
            log::trace(kTarget, "blocked by pacing");
            congestion_blocked = true;
            if (candidate) {
              ack_only = true;
              ack_eliciting = false;
            } else {
              blocked_mark = true;
              if (count > 0) break;
              ++si;
              continue;
            }
          }
        }
      }
      // 9.9.5: the datagram before this one is done.
      if (open) {
        if (pad_datagram) open->pad_datagram_to(kMinInitialSize);
        if (count >= 2 || pad_to_segment) {
          const std::size_t unpadded = std::max(buffer.size(), open->min_end) - datagram_start + open->tag_length;
          if ((unpadded + kMaxGsoPadding < segment_size && !pad_to_segment) ||
              datagram_start + segment_size > buffer_capacity) {
            if (log::enabled(log::Level::Trace, kTarget)) {
              log::trace(kTarget, fmt::format("GSO truncated by demand for {} padding bytes or loss probe",
                                              segment_size > unpadded ? segment_size - unpadded : 0));
            }
            break;
          }
          open->pad_datagram_to(segment_size);
        }
        finish_open();
        if (count == 1) {
          segment_size = buffer.size();
          buffer_capacity = buffer.size();
          if (data && !space_can_send(SpaceId::Data, one_rtt_frame_room(segment_size)).any()) break;
        }
      }
      // 9.9.6-9.9.7
      std::size_t datagram_size = segment_size;
      if (s.loss_probes > 0) {
        --s.loss_probes;
        datagram_size = std::min(segment_size, kMinInitialSize);
      }
      buffer_capacity += datagram_size;
      if (buffer.capacity() < buffer_capacity && buffer.capacity() - buffer.size() < limit * segment_size) {
        buffer.reserve(std::max(buffer_capacity, buffer.size() + limit * segment_size));
      }
      ++count;
      coalesce = true;
      pad_datagram = false;
      datagram_start = buffer.size();
    }

    // 9.10: a client's first Handshake packet ends its use of the Initial keys.
    if (id == SpaceId::Handshake && side.side() == Side::Client && space(SpaceId::Initial).keys) {
      discard_space(now, SpaceId::Initial);
    }
    if (prev_crypto) prev_crypto->update_unacked = false;

    // 9.11
    open = PacketBuilder::make(now, id, rem_cids.active(), buffer, buffer_capacity, datagram_start, ack_eliciting, *this);
    if (!open) return std::nullopt;
    coalesce = !open->short_header_form;
    pad_datagram = pad_datagram || (id == SpaceId::Initial && (side.side() == Side::Client || ack_eliciting));

    // 9.12: close packets, every space that has keys, up to the highest.
    if (closing) {
      log::trace(kTarget, "sending CONNECTION_CLOSE");
      if (!s.pending_acks.ranges.empty()) {
        PacketContents dropped;
        write_ack_frame(now, id, dropped, buffer);
      }
      if (buffer.size() + kCloseRoom < open->max_end) {
        const std::size_t room = open->max_end - buffer.size();
        if (const auto* closed = std::get_if<State::Closed>(&state.kind)) {
          const bool transport = std::holds_alternative<frame::ConnectionClose>(closed->reason.close);
          if (data || transport) {
            frame::encode_application_close(closed->reason, buffer, room);
          } else {
            // An application's reason stays out of packets that are not end-to-end protected yet.
            frame::encode_connection_close(frame::ConnectionClose{Code::APPLICATION_ERROR, std::nullopt, {}}, buffer, room);
          }
        } else {
          frame::encode_connection_close(frame::ConnectionClose{Code::NO_ERROR, std::nullopt, {}}, buffer, room);
        }
        counters.frame_tx.connection_close = congestion::sat_add(counters.frame_tx.connection_close, 1);
      }
      if (id == highest_space) {
        close_to_current_remote = false;
        break;
      }
      ++si;
      continue;
    }

    // 9.13: a response owed to another address leaves alone, to that address.
    if (data && !ack_only && count == 1 && open->header_layout.start == 0) {
      if (const auto* latest = path_responses.latest(); latest && latest->remote != path.remote) {
        const PathResponseQueue::Entry response = path_responses.pop_latest();
        if (log::enabled(log::Level::Trace, kTarget)) {
          log::trace(kTarget, fmt::format("PATH_RESPONSE {:08x} (off-path)", response.token));
        }
        varint::encode(FrameType::PATH_RESPONSE.value, buffer);
        put_uint_be(response.token, 8, buffer);
        counters.frame_tx.path_response = congestion::sat_add(counters.frame_tx.path_response, 1);
        // That address has not been validated: never more than 3 times what it sent (RFC 9000 section 8.2.2).
        open->pad_datagram_to(std::min(kMinInitialSize, static_cast<std::size_t>(congestion::sat_mul(
                                                            kAmplificationFactor, response.datagram_size))));
        PacketContents contents;
        contents.unretransmittable = true;
        std::move(*open).finish_and_record(now, *this, std::move(contents), buffer);
        count_udp(counters.udp_tx, 1, buffer.size());
        return Transmit{response.remote, std::nullopt, buffer.size(), std::nullopt, local_ip};
      }
    }

    // 9.14-9.16
    PacketContents contents;
    if (ack_only) {
      write_ack_frame(now, id, contents, buffer);
    } else {
      contents = fill_packet(now, id, buffer, open->max_end, open->packet_number);
    }
    pad_datagram = pad_datagram || contents.needs_padding;
    if (contents.acked_up_to) {
      AckTracker& acks = s.pending_acks;
      acks.immediate_ack_required = false;
      acks.ack_eliciting_since_last_ack = 0;
      acks.non_ack_eliciting_since_last_ack = 0;
      acks.earliest_ack_eliciting.reset();
      acks.largest_acked = acks.largest_ack_eliciting;
      if (data) timers.stop(Timer::MaxAckDelay);
    }
    open_contents = std::move(contents);
    if (ack_only) done = true;
  }

  // 10. The last packet.
  if (open) {
    if (pad_datagram) open->pad_datagram_to(kMinInitialSize);
    if (pad_to_segment && buffer_capacity >= datagram_start + segment_size) open->pad_datagram_to(segment_size);
    const std::uint64_t last_pn = open->packet_number;
    finish_open();
    path.congestion->on_sent(now, buffer.size(), last_pn);
    run_admission_step(now);
  }

  // 11. Idle accounting.
  if (!buffer.empty() || congestion_blocked) {
    app_limited = AppLimitedState::Busy;
  } else {
    arm_admission_idle_hold();
    const bool holds = admission_holds();
    if (!holds) path.pacing.refill(now);
    if (holds) {
      app_limited = AppLimitedState::Deferred;
    } else {
      app_limited = AppLimitedState::Limited;
      path.congestion->on_app_limited(path.in_flight_bytes);
      path.congestion->on_app_limited_since(now);
    }
  }
  // 12.
  settle_never_first_packetized();

  // 13. An MTU probe (RFC 8899) when nothing else went.
  if (buffer.empty() && state.is_established()) {
    std::uint64_t next = space(SpaceId::Data).next_packet_number;
    if (next == packet_number_filter.next_skipped) ++next;
    if (auto probe = path.mtud.poll_probe(now, next)) {
      const std::size_t probe_size = *probe;
      buffer.reserve(probe_size);
      auto builder = PacketBuilder::make(now, SpaceId::Data, rem_cids.active(), buffer, probe_size, 0, true, *this);
      if (!builder) return std::nullopt;
      varint::encode(FrameType::PING.value, buffer);
      counters.frame_tx.ping = congestion::sat_add(counters.frame_tx.ping, 1);
      if (peer_params.min_ack_delay) {
        varint::encode(FrameType::IMMEDIATE_ACK.value, buffer);
        counters.frame_tx.immediate_ack = congestion::sat_add(counters.frame_tx.immediate_ack, 1);
      }
      builder->pad_datagram_to(probe_size);
      PacketContents contents;
      contents.unretransmittable = true;
      std::move(*builder).finish_and_record(now, *this, std::move(contents), buffer);
      counters.path.sent_plpmtud_probes = congestion::sat_add(counters.path.sent_plpmtud_probes, 1);
      count = 1;
      if (log::enabled(log::Level::Trace, kTarget)) log::trace(kTarget, "writing MTUD probe", {{"probe_size", probe_size}});
    }
  }

  // 14.
  if (buffer.empty()) return std::nullopt;
  if (log::enabled(log::Level::Trace, kTarget)) {
    log::trace(kTarget, fmt::format("sending {} bytes in {} datagrams", buffer.size(), count));
  }
  path.total_sent = congestion::sat_add(path.total_sent, buffer.size());
  count_udp(counters.udp_tx, count, buffer.size());
  return Transmit{path.remote, path.sending_ecn ? std::optional<EcnCodepoint>(EcnCodepoint::Ect0) : std::nullopt,
                  buffer.size(), count > 1 ? std::optional<std::size_t>(segment_size) : std::nullopt, local_ip};
}

}  // namespace quic::core
