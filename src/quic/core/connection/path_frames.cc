// Connection-ID, path, token, ACK-frequency, HANDSHAKE_DONE and DATAGRAM frames, the switch to
// the peer's next connection ID, and a server's migration to a client's new address (RFC 9000
// sections 5.1, 8.2, 9 and 19; RFC 9221; the ACK-frequency extension).
#include "quic/core/connection/path_frames.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common/log.h"
#include "quic/core/connection/connection.h"
#include "quic/core/connection/durations.h"
#include "quic/core/connection/log_targets.h"

namespace quic::core {
namespace {

namespace log = common::log;

// The most local IDs the peer is given at once, whatever limit it announced.
constexpr std::uint64_t kMaxIssuedCids = 8;
constexpr Duration kMinRequestedAckDelay = std::chrono::milliseconds(1);

std::unexpected<TransportError> too_many_retired() {
  return std::unexpected(TransportError::CONNECTION_ID_LIMIT_ERROR("queued too many retired CIDs"));
}

void queue_retirements(Connection& conn, const RemoteCidQueue::Retirement& retired) {
  auto& list = conn.space(SpaceId::Data).pending.retire_cids;
  for (std::uint64_t s = retired.start; s < retired.end; ++s) list.push_back(s);
}

Duration from_micros(std::uint64_t us) {
  constexpr auto kMax = static_cast<std::uint64_t>(Duration::max().count() / 1000);
  return us > kMax ? Duration::max() : std::chrono::duration_cast<Duration>(std::chrono::microseconds(us));
}

}  // namespace

namespace path_frames {

Result on_new_connection_id(Connection& conn, const frame::NewConnectionId& frame) {
  if (log::enabled(log::Level::Trace, kConnectionTarget)) {
    log::trace(kConnectionTarget, "",
               {{"sequence", frame.sequence}, {"id", frame.id.hex()}, {"retire_prior_to", frame.retire_prior_to}});
  }
  if (conn.rem_cids.active().size() == 0) {
    return std::unexpected(TransportError::PROTOCOL_VIOLATION("NEW_CONNECTION_ID when CIDs aren't in use"));
  }
  if (frame.retire_prior_to > frame.sequence) {
    return std::unexpected(TransportError::PROTOCOL_VIOLATION("NEW_CONNECTION_ID retiring unissued CIDs"));
  }
  auto& retire_list = conn.space(SpaceId::Data).pending.retire_cids;
  auto inserted = conn.rem_cids.insert(frame);
  if (!inserted) {
    if (inserted.error() == RemoteCidQueue::InsertError::ExceedsLimit) {
      return std::unexpected(TransportError::CONNECTION_ID_LIMIT_ERROR(""));
    }
    // Older than the ID in use: it is retired at once, though the peer's frame may be a late copy.
    log::trace(kConnectionTarget, "discarding already-retired");
    if (retire_list.size() + 1 > kMaxRetireQueue) return too_many_retired();
    retire_list.push_back(frame.sequence);
    return {};
  }
  if (const auto& retired = *inserted) {
    if (retire_list.size() + (retired->end - retired->start) > kMaxRetireQueue) return too_many_retired();
    queue_retirements(conn, *retired);
    conn.adopt_reset_token(retired->reset_token);
  }
  // A server leaves the client's handshake ID as soon as it has another one.
  if (conn.side.side() == Side::Server && conn.rem_cids.active_sequence() == 0) conn.advance_remote_cid();
  return {};
}

Result on_retire_connection_id(Connection& conn, Instant now, const frame::RetireConnectionId& frame) {
  const std::uint64_t limit = std::min(conn.peer_params.active_connection_id_limit.value(), kMaxIssuedCids);
  auto replace = conn.local_cids.on_retire_frame(frame.sequence, limit);
  if (!replace) return std::unexpected(std::move(replace.error()));
  conn.endpoint_events.push_back(
      EndpointNotice{EndpointNotice::RetireConnectionId{now, frame.sequence, *replace}});
  return {};
}

void on_path_challenge(Connection& conn, const SocketAddress& remote, std::uint64_t number,
                       const frame::PathChallenge& frame) {
  conn.path_responses.push(number, frame.token, remote, conn.received_datagram_size);
  if (remote != conn.path.remote) return;
  // Answer quickly on the path in use, so that the peer's validation does not wait for our ACK delay.
  PacketSpace& highest = conn.space(conn.highest_space);
  if (conn.peer_params.min_ack_delay) {
    highest.immediate_ack_pending = true;
  } else {
    highest.ping_pending = true;
  }
}

void on_path_response(Connection& conn, const SocketAddress& remote, const frame::PathResponse& frame) {
  PathState& path = conn.path;
  if (!path.challenge || *path.challenge != frame.token || remote != path.remote) {
    log::debug(kConnectionTarget, "ignoring invalid PATH_RESPONSE", {{"token", fmt::format("{:08x}", frame.token)}});
    return;
  }
  log::trace(kConnectionTarget, "new path validated");
  conn.timers.stop(Timer::PathValidation);
  path.challenge.reset();
  path.challenge_pending = false;  // nothing is left to send for it
  path.validated = true;
  if (conn.prev_path) {
    conn.prev_path->challenge.reset();
    conn.prev_path->challenge_pending = false;
  }
}

Result on_new_token(Connection& conn, const frame::NewToken& frame) {
  auto* client = std::get_if<SideState::Client>(&conn.side.kind);
  if (client == nullptr) return std::unexpected(TransportError::PROTOCOL_VIOLATION("client sent NEW_TOKEN"));
  if (frame.token.empty()) return std::unexpected(TransportError::FRAME_ENCODING_ERROR("empty token"));
  log::trace(kConnectionTarget, "got new token");
  // A copy: a view would keep the whole received packet alive for as long as the store keeps it.
  if (client->token_store) client->token_store->insert(client->server_name, Bytes::copy_of(frame.token.span()));
  return {};
}

Result on_handshake_done(Connection& conn, Instant now) {
  if (conn.side.side() == Side::Server) {
    return std::unexpected(TransportError::PROTOCOL_VIOLATION("client sent HANDSHAKE_DONE"));
  }
  if (conn.space(SpaceId::Handshake).keys) conn.discard_space(now, SpaceId::Handshake);
  return {};
}

Result on_ack_frequency(Connection& conn, const frame::AckFrequency& frame) {
  AckFrequencyState& state = conn.ack_frequency;
  const std::uint64_t sequence = frame.sequence.value();
  if (state.last_received_sequence && sequence <= *state.last_received_sequence) return {};  // stale
  state.last_received_sequence = sequence;
  const Duration requested = from_micros(frame.request_max_ack_delay.value());
  if (requested < kMinRequestedAckDelay) {
    return std::unexpected(TransportError::PROTOCOL_VIOLATION(
        "Requested Max Ack Delay in ACK_FREQUENCY frame is less than min_ack_delay"));
  }
  state.max_ack_delay = requested;
  AckTracker& acks = conn.space(SpaceId::Data).pending_acks;
  acks.ack_eliciting_threshold = frame.ack_eliciting_threshold.value();
  acks.reordering_threshold = frame.reordering_threshold.value();
  if (acks.earliest_ack_eliciting) {
    conn.timers.set(Timer::MaxAckDelay, saturating_at(*acks.earliest_ack_eliciting, requested));
  }
  return {};
}

Result on_datagram(Connection& conn, const frame::Datagram& frame) {
  // The queue charges a datagram by its length: a small one is copied out of its packet so that
  // what is held matches what is charged.
  Bytes data = frame.data.allocation_size() > 2 * frame.data.size() + DatagramQueues::kPerDatagramCharge
                   ? Bytes::copy_of(frame.data.span())
                   : frame.data;
  auto was_empty = conn.datagrams.received(std::move(data), conn.config->datagram_receive_buffer_size);
  if (!was_empty) return std::unexpected(std::move(was_empty.error()));
  // The application drains the queue: one event announces every datagram that joins it.
  if (*was_empty) conn.events.push_back(Event{Event::DatagramReceived{}});
  return {};
}

}  // namespace path_frames

void Connection::advance_remote_cid() {
  auto retired = rem_cids.next();
  if (!retired) return;
  queue_retirements(*this, *retired);
  adopt_reset_token(retired->reset_token);
}

void Connection::adopt_reset_token(const ResetToken& token) {
  endpoint_events.push_back(EndpointNotice{EndpointNotice::ResetTokenChanged{path.remote, token}});
  peer_params.stateless_reset_token = token;
}

void Connection::restart_loss_evidence() {
  lost_packets.reset();
  if (config->adaptive_loss_thresholds) {
    for (auto& s : spaces) {
      s.loss_thresholds = LossThresholds{config->packet_threshold, *config->adaptive_loss_thresholds};
      s.loss_time.reset();
    }
    timers.stop(Timer::LossDetection);
  } else {
    for (auto& s : spaces) s.loss_thresholds.reset();
  }
}

void Connection::begin_migration(Instant now, const SocketAddress& remote) {
  if (log::enabled(log::Level::Trace, kConnectionTarget)) log::trace(kConnectionTarget, "migration initiated", {{"remote", remote.to_string()}});
  ++path_generation;
  path.pacing.refill(now);
  // Only the port changed, as behind a NAT that rebound: still the same network path.
  const bool rebinding = remote.ip.is_v4() && path.remote.ip.is_v4() && remote.ip == path.remote.ip;
  PathState fresh = rebinding ? PathState::inherit(remote, path, path_generation, now)
                              : PathState::make(remote, allow_mtud,
                                                static_cast<std::uint16_t>(std::min<std::uint64_t>(
                                                    peer_params.max_udp_payload_size.value(), 65535)),
                                                path_generation, now, *config);
  fresh.challenge = rng.next_u64();
  fresh.challenge_pending = true;
  if (streams.admission_active()) fresh.pacing.admission_active = true;
  const Duration previous_pto = pto(SpaceId::Data);
  PathState replaced = std::exchange(path, std::move(fresh));
  restart_loss_evidence();
  // A path that was never validated is not one to go back to.
  if (!replaced.challenge) {
    replaced.challenge = rng.next_u64();
    replaced.challenge_pending = true;
    prev_path = std::move(replaced);
    prev_path_remote_cid = rem_cids.active();
  }
  timers.set(Timer::PathValidation, checked_at(now, checked_mul(std::max(pto(SpaceId::Data), previous_pto), 3)));
  advance_remote_cid();
  spin = false;
}

}  // namespace quic::core
