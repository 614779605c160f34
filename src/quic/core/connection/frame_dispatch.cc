// The frames of one authenticated Data-space packet, applied in wire order: the table of frame
// kinds (ack-eliciting, probing, allowed in 0-RTT), the stream and flow-control frames, the
// hand-offs of ACK and CRYPTO, the peer's CONNECTION_CLOSE, and what follows the last frame:
// the acknowledgement owed, stream-count credit, the close and a server's migration.
#include <fmt/format.h>

#include "common/log.h"
#include "common/result.h"
#include "quic/core/connection/connection.h"
#include "quic/core/connection/durations.h"
#include "quic/core/connection/log_targets.h"
#include "quic/core/connection/path_frames.h"

namespace quic::core {
namespace {

namespace log = common::log;

// What a frame kind makes of its packet.
struct KindTraits {
  bool ack_eliciting = true;
  bool probing = false;
};

KindTraits traits_of(const frame::Frame& f) {
  if (std::holds_alternative<frame::Padding>(f)) return {false, true};
  if (std::holds_alternative<frame::Ack>(f) || std::holds_alternative<frame::Close>(f)) return {false, false};
  if (std::holds_alternative<frame::NewConnectionId>(f) || std::holds_alternative<frame::PathChallenge>(f) ||
      std::holds_alternative<frame::PathResponse>(f)) {
    return {true, true};
  }
  return {true, false};
}

bool is_application_close(const frame::Frame& f) {
  const auto* close = std::get_if<frame::Close>(&f);
  return close && std::holds_alternative<frame::ApplicationClose>(close->close);
}

std::string_view dir_name(Dir d) { return d == Dir::Bi ? "bidirectional" : "unidirectional"; }

// The type a frame is shown with in the diagnostic events: an ACK always as 0x02.
FrameType shown_type(const frame::Frame& f) {
  const FrameType ty = frame::type_of(f);
  return ty == FrameType::ACK_ECN ? FrameType::ACK : ty;
}

// One TRACE event per frame; payload contents are never logged. The logger has no spans, so the
// shown type travels as the field `ty`.
void trace_frame(const frame::Frame& f) {
  if (!log::enabled(log::Level::Trace, kConnectionTarget)) return;
  const std::string ty = debug_string(shown_type(f));
  if (const auto* c = std::get_if<frame::Crypto>(&f)) {
    log::trace(kConnectionTarget, "got crypto frame", {{"ty", ty}, {"offset", c->offset}, {"len", c->data.size()}});
  } else if (const auto* s = std::get_if<frame::Stream>(&f)) {
    log::trace(kConnectionTarget, "got stream frame",
               {{"ty", ty}, {"id", s->id.value}, {"offset", s->offset}, {"len", s->data.size()}, {"fin", s->fin}});
  } else if (const auto* d = std::get_if<frame::Datagram>(&f)) {
    log::trace(kConnectionTarget, "got datagram frame", {{"ty", ty}, {"len", d->data.size()}});
  } else {
    log::trace(kConnectionTarget, fmt::format("got frame {}", frame::debug_string(f)), {{"ty", ty}});
  }
}

using Result = common::Result<void, TransportError>;

Result unrepresentable_stream_limit() {
  return std::unexpected(TransportError::FRAME_ENCODING_ERROR("unrepresentable stream limit"));
}

// The stream and flow-control frames and the hand-offs; the frames of the connection-ID, path,
// token, ACK-frequency and datagram kinds go to path_frames.
struct Dispatch {
  Connection& conn;
  Instant now;
  const SocketAddress& remote;
  std::uint64_t number;
  std::size_t payload_len;
  std::optional<frame::Close>& close;

  ControlFrameQueue& pending() { return conn.space(SpaceId::Data).pending; }

  Result operator()(const frame::Padding&) { return {}; }
  Result operator()(const frame::Ping&) { return {}; }
  Result operator()(const frame::Ack& ack) { return conn.on_ack_received(now, SpaceId::Data, ack); }
  Result operator()(const frame::Crypto& crypto) { return conn.read_crypto(SpaceId::Data, crypto); }
  Result operator()(const frame::Close& c) {
    close = c;  // the last one of the packet wins; the frames after it are still handled
    return {};
  }

  Result operator()(const frame::Stream& s) {
    auto due = conn.streams.on_stream_frame(s, payload_len);
    if (!due) return std::unexpected(std::move(due.error()));
    if (*due) pending().max_data = true;
    // Only a stream that can still receive more data has any use for a window update.
    if (!conn.streams.wants_stream_credit(s.id)) pending().max_stream_data.erase(s.id);
    return {};
  }
  Result operator()(const frame::ResetStream& r) {
    auto due = conn.streams.on_reset_stream(r);
    if (!due) return std::unexpected(std::move(due.error()));
    if (*due) pending().max_data = true;
    pending().max_stream_data.erase(r.id);
    return {};
  }
  Result operator()(const frame::MaxData& m) {
    conn.streams.on_max_data(m.value.value());
    return {};
  }
  Result operator()(const frame::MaxStreamData& m) { return conn.streams.on_max_stream_data(m.id, m.offset); }
  Result operator()(const frame::MaxStreams& m) {
    if (m.count > StreamId::kMaxCount) return unrepresentable_stream_limit();
    conn.streams.on_max_streams(m.dir, m.count);
    return {};
  }
  Result operator()(const frame::DataBlocked& b) {
    log::debug(kConnectionTarget, "peer claims to be blocked at connection level", {{"offset", b.offset}});
    return {};
  }
  Result operator()(const frame::StreamDataBlocked& b) {
    if (b.id.dir() == Dir::Uni && b.id.initiator() == conn.side.side()) {
      log::debug(kConnectionTarget, fmt::format("got STREAM_DATA_BLOCKED on send-only {}", b.id.value));
      return std::unexpected(TransportError::STREAM_STATE_ERROR("STREAM_DATA_BLOCKED on send-only stream"));
    }
    log::debug(kConnectionTarget, "peer claims to be blocked at stream level", {{"stream", b.id.value}, {"offset", b.offset}});
    return {};
  }
  Result operator()(const frame::StreamsBlocked& b) {
    if (b.limit > StreamId::kMaxCount) return unrepresentable_stream_limit();
    log::debug(kConnectionTarget, fmt::format("peer claims to be blocked opening more than {} {} streams", b.limit,
                                    dir_name(b.dir)));
    return {};
  }
  Result operator()(const frame::StopSending& s) {
    if (s.id.initiator() != conn.side.side()) {
      if (s.id.dir() == Dir::Uni) {
        log::debug(kConnectionTarget, fmt::format("got STOP_SENDING on recv-only {}", s.id.value));
        return std::unexpected(TransportError::STREAM_STATE_ERROR("STOP_SENDING on recv-only stream"));
      }
    } else if (s.id.index() >= conn.streams.opened[streams::dir_index(s.id.dir())]) {
      return std::unexpected(TransportError::STREAM_STATE_ERROR("STOP_SENDING on unopened stream"));
    }
    conn.streams.on_stop_sending(s.id, s.error_code);
    return {};
  }

  Result operator()(const frame::NewConnectionId& f) { return path_frames::on_new_connection_id(conn, f); }
  Result operator()(const frame::RetireConnectionId& f) { return path_frames::on_retire_connection_id(conn, now, f); }
  Result operator()(const frame::PathChallenge& f) {
    path_frames::on_path_challenge(conn, remote, number, f);
    return {};
  }
  Result operator()(const frame::PathResponse& f) {
    path_frames::on_path_response(conn, remote, f);
    return {};
  }
  Result operator()(const frame::NewToken& f) { return path_frames::on_new_token(conn, f); }
  Result operator()(const frame::HandshakeDone&) { return path_frames::on_handshake_done(conn, now); }
  Result operator()(const frame::AckFrequency& f) { return path_frames::on_ack_frequency(conn, f); }
  Result operator()(const frame::ImmediateAck&) {
    conn.space(SpaceId::Data).pending_acks.immediate_ack_required = true;
    return {};
  }
  Result operator()(const frame::Datagram& f) { return path_frames::on_datagram(conn, f); }
};

}  // namespace

common::Result<void, TransportError> Connection::process_payload(Instant now, const SocketAddress& remote,
                                                                std::uint64_t number, Packet packet) {
  if (packet.payload.empty()) return std::unexpected(TransportError::PROTOCOL_VIOLATION("packet payload is empty"));
  const auto* long_header = std::get_if<Header::Long>(&packet.header.kind);
  const bool zero_rtt = long_header && long_header->kind == LongHeaderKind::ZeroRtt;
  const std::size_t payload_len = packet.payload.size();

  bool ack_eliciting = false;
  bool probing = true;
  std::optional<frame::Close> close;
  {
    // The frames' data are views into the payload; the iterator holds it until the loop ends.
    frame::Iter frames(std::move(packet.payload));
    Dispatch dispatch{*this, now, remote, number, payload_len, close};
    while (auto item = frame::decode_next(frames)) {
      if (!*item) return std::unexpected(item->error().to_transport_error());
      const frame::Frame& f = **item;
      if (std::holds_alternative<frame::Padding>(f)) continue;
      counters.frame_rx.count(f);
      trace_frame(f);
      if (zero_rtt && (std::holds_alternative<frame::Crypto>(f) || is_application_close(f))) {
        return std::unexpected(TransportError::PROTOCOL_VIOLATION("illegal frame type in 0-RTT"));
      }
      const KindTraits kind = traits_of(f);
      ack_eliciting = ack_eliciting || kind.ack_eliciting;
      probing = probing && kind.probing;
      if (auto handled = std::visit(dispatch, f); !handled) return handled;
    }
  }

  PacketSpace& data = space(SpaceId::Data);
  if (data.pending_acks.on_packet_received(now, number, ack_eliciting, data.dedup)) {
    timers.set(Timer::MaxAckDelay, saturating_at(now, ack_frequency.max_ack_delay));
  }
  streams.check_stream_limits(data.pending);

  if (close) {
    if (auto* transport = std::get_if<frame::ConnectionClose>(&close->close)) {
      error = ConnectionError::closed(std::move(*transport));
    } else {
      error = ConnectionError::application_closed(std::get<frame::ApplicationClose>(std::move(close->close)));
    }
    state.kind = State::Draining{};
    close_to_current_remote = true;
  }

  // Only the newest packet moves the path, so a delayed or reordered one never does; probing
  // packets never do. A client never follows its peer.
  if (remote != path.remote && !probing && number == data.rx_packet && remote_may_migrate()) {
    begin_migration(now, remote);
  }
  return {};
}

}  // namespace quic::core
