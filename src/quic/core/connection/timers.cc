// The connection's nine timers: how each is armed, and what its expiry does (RFC 9000 sections
// 10.1 and 10.2, RFC 9002 section 6.2).
#include <fmt/format.h>

#include "common/log.h"
#include "quic/core/assert.h"
#include "quic/core/congestion/convert.h"
#include "quic/core/connection/connection.h"
#include "quic/core/connection/durations.h"
#include "quic/core/connection/log_targets.h"
#include "quic/core/connection/loss_detection.h"

namespace quic::core {
namespace {

namespace log = common::log;

}  // namespace

// Names are looked up by enumerator value, so their order must follow the enum. The assertions
// below compare counts only: a missing name stops the build, but two swapped names would not.
std::string_view debug_string(Timer timer) {
  static constexpr std::string_view kNames[] = {"LossDetection", "Idle",    "Close",      "KeyDiscard", "PathValidation",
                                                "KeepAlive",     "Pacing",  "PushNewCid", "MaxAckDelay"};
  static_assert(kTimerCount == static_cast<std::size_t>(Timer::MaxAckDelay) + 1);
  static_assert(std::size(kNames) == kTimerCount);
  return kNames[static_cast<std::size_t>(timer)];
}

// Empty slots are skipped, and the result is empty when no timer is armed.
std::optional<Instant> TimerTable::next() const {
  std::optional<Instant> earliest;
  for (const auto& d : deadlines_) {
    if (d && (!earliest || *d < *earliest)) earliest = d;
  }
  return earliest;
}

std::optional<Duration> negotiate_idle_timeout(std::uint64_t local_ms, std::uint64_t peer_ms) {
  std::uint64_t ms = 0;
  // Zero means that side sets no limit, so a plain minimum would let it cancel the other side's
  // timeout. With 30000 and 10000 the result is 10000 ms; with 30000 and 0 it is 30000 ms; with
  // two zeros there is no timeout.
  if (local_ms != 0 && peer_ms != 0) {
    ms = std::min(local_ms, peer_ms);
  } else {
    ms = std::max(local_ms, peer_ms);
  }
  if (ms == 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

// With an RTT of 100 ms and a variance of 10 ms the base is 140 ms, as long as kGranularity is
// below 40 ms. The peer's acknowledgement delay counts only in the Data space, and pto_count plays
// no part here.
Duration Connection::pto(SpaceId s) const {
  Duration d = checked_add(path.rtt.current(), std::max(checked_mul(path.rtt.var(), 4), loss_detection::kGranularity));
  if (s == SpaceId::Data) d = checked_add(d, ack_frequency.max_ack_delay_for_pto());
  return d;
}

bool Connection::anti_amplification_blocked() const {
  if (path.validated) return false;
  const std::uint64_t allowance = path.total_recvd > UINT64_MAX / 3 ? UINT64_MAX : path.total_recvd * 3;
  // Asks whether one more byte would pass three times what was received. After 1200 bytes in, 3599
  // sent still passes, while 3600 sent is blocked.
  return allowance < congestion::sat_add(path.total_sent, 1);
}

bool Connection::peer_completed_address_validation() const {
  if (side.side() == Side::Server) return true;
  if (space(SpaceId::Handshake).largest_acked_packet || space(SpaceId::Data).largest_acked_packet) return true;
  return space(SpaceId::Data).keys.has_value() && !space(SpaceId::Handshake).keys.has_value();
}

// ---- arming --------------------------------------------------------------------------------

void Connection::set_loss_detection_timer(Instant now) {
  if (state.is_closed()) return;
  // A pending loss deadline comes before the amplification check, because declaring packets lost
  // sends nothing by itself.
  if (auto loss = earliest_loss_time()) {
    timers.set(Timer::LossDetection, loss->first);
    return;
  }
  // The peer's bytes do not pay for a probe: wait until it sends more.
  if (anti_amplification_blocked()) {
    timers.stop(Timer::LossDetection);
    return;
  }
  // A client that cannot yet tell whether the server accepted its address keeps the timer with
  // nothing in flight. Otherwise both ends could wait forever, the server being held by its own
  // amplification limit.
  if (path.in_flight_ack_eliciting == 0 && peer_completed_address_validation()) {
    timers.stop(Timer::LossDetection);
    return;
  }
  if (auto probe = earliest_pto(now)) {
    timers.set(Timer::LossDetection, probe->first);
  } else {
    timers.stop(Timer::LossDetection);
  }
}

void Connection::reset_idle_timeout(Instant now, SpaceId s) {
  if (!idle_timeout) return;
  if (state.is_closed()) {
    timers.stop(Timer::Idle);
    return;
  }
  // Never shorter than three probe timeouts, so that a slow path is not taken for a dead one.
  timers.set(Timer::Idle, checked_at(now, std::max(*idle_timeout, checked_mul(pto(s), 3))));
}

void Connection::set_close_timer(Instant now) {
  timers.set(Timer::Close, checked_at(now, checked_mul(pto(highest_space), 3)));
}

void Connection::set_key_discard_timer(Instant now, SpaceId s) {
  Instant start = now;
  // With 0-RTT keys present the three probe timeouts run from now; otherwise they run from the
  // time stored with end_packet, which must then exist.
  if (!zero_rtt_crypto) {
    check(prev_crypto && prev_crypto->end_packet, "key discard without previous keys in use");
    start = prev_crypto->end_packet->second;
  }
  timers.set(Timer::KeyDiscard, checked_at(start, checked_mul(pto(s), 3)));
}

// ---- expiry ----------------------------------------------------------------------------------

void Connection::handle_timeout(Instant now) {
  // Due timers run in enum order, not deadline order, and several can fire in one call. Each
  // deadline is read just before its turn, so an earlier handler can still stop or move a later
  // timer.
  for (std::size_t i = 0; i < kTimerCount; ++i) {
    const auto timer = static_cast<Timer>(i);
    const auto deadline = timers.get(timer);
    if (!deadline || *deadline > now) continue;
    // Stopped before the handler runs, since a handler may arm the same timer again, as loss
    // detection does. Stopping it afterwards would erase the new deadline.
    timers.stop(timer);
    log::trace(kConnectionTarget, "timeout", {{"timer", debug_string(timer)}});
    switch (timer) {
      case Timer::LossDetection:
        on_loss_detection_timeout(now);
        break;
      case Timer::Idle:
        kill(ConnectionError::of(ConnectionError::Kind::TimedOut));
        break;
      case Timer::Close:
        drain();
        break;
      case Timer::KeyDiscard:
        zero_rtt_crypto.reset();
        prev_crypto.reset();
        break;
      case Timer::PathValidation:
        log::debug(kConnectionTarget, "path validation failed");
        // Without a previous path the current one stays in use, and only its challenge is dropped.
        if (prev_path) {
          path = std::move(*prev_path);
          prev_path.reset();
          restore_previous_path(now);
        }
        path.challenge.reset();
        path.challenge_pending = false;
        break;
      case Timer::KeepAlive:
        log::trace(kConnectionTarget, "sending keep-alive");
        // Only a flag is set: space_can_send reports it, and the next poll_transmit builds the
        // packet.
        space(highest_space).ping_pending = true;
        break;
      case Timer::Pacing:
        // No state changes here. The next poll_transmit asks the pacer again and arms this timer
        // anew if it still refuses.
        log::trace(kConnectionTarget, "pacing timer expired");
        break;
      case Timer::PushNewCid: {
        const bool push = local_cids.on_expiry_timer();
        if (!state.is_closed()) {
          if (log::enabled(log::Level::Trace, kConnectionTarget)) {
            log::trace(kConnectionTarget,
                       fmt::format("push a new cid to peer RETIRE_PRIOR_TO field {}", local_cids.retire_prior_to()));
          }
          // The notice goes out even when push is false, then asking for zero new CIDs.
          endpoint_events.push_back(EndpointNotice{EndpointNotice::NeedCids{now, push ? 1u : 0u}});
        }
        break;
      }
      case Timer::MaxAckDelay: {
        log::trace(kConnectionTarget, "max ack delay reached");
        AckTracker& acks = space(SpaceId::Data).pending_acks;
        acks.immediate_ack_required = !acks.ranges.empty();
        break;
      }
    }
  }
}

void Connection::on_loss_detection_timeout(Instant now) {
  // Loss by time is handled alone: it queues no probes and leaves pto_count as it was.
  if (auto loss = earliest_loss_time()) {
    detect_lost_packets(now, loss->second, false);
    set_loss_detection_timer(now);
    return;
  }
  auto probe = earliest_pto(now);
  if (!probe) {
    log::error(kConnectionTarget, "PTO expired while unset");
    return;
  }
  const SpaceId s = probe->second;
  log::trace(kConnectionTarget, "PTO fired",
             {{"in_flight", path.in_flight_bytes}, {"count", pto_count}, {"space", debug_string(s)}});
  // Nothing ack-eliciting in flight: the client's anti-deadlock probe, one packet is enough.
  const std::uint32_t probes = path.in_flight_ack_eliciting == 0 ? 1 : 2;
  PacketSpace& target = space(s);
  // Each probe owed lets one new datagram past the congestion window and the pacer in
  // admit_datagram, and begin_datagram uses it up.
  target.loss_probes = target.loss_probes > UINT32_MAX - probes ? UINT32_MAX : target.loss_probes + probes;
  // Raised before the timer is set again, so that earliest_pto runs with the new count.
  if (pto_count != UINT32_MAX) ++pto_count;
  set_loss_detection_timer(now);
}

void Connection::restore_previous_path(Instant now) {
  path.pacing.refill(now);
  // Packet numbers continue across the switch, so this boundary separates packets already sent
  // from those that follow.
  for (auto& s : spaces) s.first_counted_packet = s.next_packet_number;
  // Must precede the reset, which is given the new generation.
  ++path_generation;
  path.reset(now, *config, path_generation);
  restart_loss_evidence();
  if (config->adaptive_loss_thresholds) {
    // Packets still in flight are judged with the fresh thresholds once the peer acknowledges.
    const bool any_sent = std::any_of(spaces.begin(), spaces.end(), [](const PacketSpace& s) {
      return !s.sent_packets.empty();
    });
    if (any_sent) space(highest_space).ping_pending = true;
  }
  run_admission_step(now);
  settle_never_first_packetized();
  rtt_sample_floor = space(SpaceId::Data).next_packet_number;
}

}  // namespace quic::core
