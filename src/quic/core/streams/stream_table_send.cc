// Send-side frame handlers of the table: STOP_SENDING and MAX_STREAM_DATA from the peer,
// acknowledgement and loss of STREAM frames, acknowledgement of RESET_STREAM, and the replay of
// stream data after 0-RTT was not accepted.
#include <array>

#include "common/log.h"
#include "common/result.h"
#include "quic/core/connection/log_targets.h"
#include "quic/core/streams/stream_table.h"

namespace quic::core::streams {
namespace {


}  // namespace

// The first code wins: once stop_reason is set, a repeated STOP_SENDING returns here, so the
// application gets one stopped notice per stream.
void StreamTable::on_stop_sending(StreamId id, VarInt code) {
  SendHalf* h = send_half(id);
  if (!h || h->stop_reason) return;
  h->stop_reason = code;
  // The flag and the entry in blocked_writers are cleared together. If one stayed behind,
  // on_max_stream_data would misjudge whether the stream is still queued.
  h->connection_blocked = false;
  blocked_writers.remove(id);
  notices.push_back(StreamNotice::stopped(id, code));
  note_stream_frame(id, false);
}

common::Result<void, TransportError> StreamTable::on_max_stream_data(StreamId id, std::uint64_t offset) {
  if (id.initiator() != side && id.dir() == Dir::Uni) {
    common::log::debug(kStreamStateTarget, fmt::format("got MAX_STREAM_DATA on recv-only {}", to_string(id)));
    return std::unexpected(TransportError::STREAM_STATE_ERROR("MAX_STREAM_DATA on recv-only stream"));
  }
  const std::uint64_t limit = write_limit().effective;
  if (SendHalf* h = send_half(id)) {
    // Frames can arrive out of order, so an offset at or below the current limit is ignored and
    // max_data never shrinks here.
    if (offset > h->max_data && h->phase == SendPhase::Ready) {
      // Must be read before max_data changes. With max_data 1000 and buffer.offset 1000 the writer
      // had used all its stream credit, so a raise to 1500 matters to it. With buffer.offset 800
      // it still had 200 bytes and needs no notice.
      const bool was_blocked = h->max_data == h->buffer.offset;
      h->max_data = offset;
      if (was_blocked) {
        // Stream credit alone is not enough to write. If admission is set or the write limit is
        // zero, the stream waits in blocked_writers instead of being announced as writable.
        if (!admission && limit > 0) {
          if (h->connection_blocked) {
            h->connection_blocked = false;
            blocked_writers.remove(id);
          }
          notices.push_back(StreamNotice::writable(id));
        } else if (!h->connection_blocked) {
          h->connection_blocked = true;
          blocked_writers.insert(id, false);
        }
      }
    }
  } else if (id.initiator() == side && id.index() >= opened[dir_index(id.dir())]) {
    common::log::debug(kStreamStateTarget, fmt::format("got MAX_STREAM_DATA on unopened {}", to_string(id)));
    return std::unexpected(TransportError::STREAM_STATE_ERROR("MAX_STREAM_DATA on unopened stream"));
  } else if (id.initiator() != side && id.index() >= local_limit[dir_index(id.dir())]) {
    // A peer stream beyond the limit we granted: counting it as opened would let the peer make
    // the application accept streams that do not exist.
    return std::unexpected(TransportError::STREAM_LIMIT_ERROR(""));
  }
  note_stream_frame(id, false);
  return {};
}

void StreamTable::on_stream_frame_acked(const frame::StreamMeta& meta) {
  SendHalf* h = find_send_half(meta.id);
  if (!h || h->phase == SendPhase::ResetSent) return;
  const std::uint64_t n = meta.end - meta.start;
  // Stops at zero because the subtraction is unsigned and would otherwise wrap to a huge value.
  unacked_data = unacked_data > n ? unacked_data - n : 0;
  h->buffer.on_acked({meta.start, meta.end});
  if (h->phase != SendPhase::Finishing) return;
  // The FIN may be acknowledged before earlier data, so it is remembered. If [900, 1000) with FIN
  // is acknowledged while [0, 900) is outstanding, the half stays, and the later acknowledgement
  // without FIN completes it.
  h->fin_acked = h->fin_acked || meta.fin;
  if (!h->fin_acked || h->buffer.unacked_len != 0) return;
  retire_send(meta.id);
  pending.remove(meta.id);
  release_half(meta.id, Half::Send);
  notices.push_back(StreamNotice::finished(meta.id));
}

// Ends a half that was reset. Unlike the acknowledged FIN path, it queues no finished notice.
void StreamTable::on_reset_acked(StreamId id) {
  SendHalf* h = find_send_half(id);
  if (!h || h->phase != SendPhase::ResetSent) return;
  retire_send(id);
  pending.remove(id);
  release_half(id, Half::Send);
}

void StreamTable::on_stream_frame_lost(const frame::StreamMeta& meta) {
  SendHalf* h = find_send_half(meta.id);
  if (!h || h->phase == SendPhase::ResetSent) return;
  h->fin_pending = h->fin_pending || meta.fin;
  h->buffer.mark_lost({meta.start, meta.end});
  if (h->pending_class() == PendingClass::Recovery) pending.push_recovery(meta.id, h->priority);
}

void StreamTable::resend_zero_rtt_data() {
  if (sample && !sample->observation.zero_rtt_rejected) sample->observation.zero_rtt_replayed = true;
  for (Dir d : std::array{Dir::Bi, Dir::Uni}) {
    for (std::uint64_t i = 0; i < opened[dir_index(d)]; ++i) {
      const StreamId id = StreamId::make(side, d, i);
      SendHalf* h = find_send_half(id);
      if (!h || h->phase == SendPhase::ResetSent) continue;
      // A FIN that was already sent has to go out again too, even when the stream holds no data.
      h->fin_pending = h->fin_pending || h->fin_sent;
      if (h->buffer.unacked_len == 0 && !h->fin_pending) continue;
      // Raise max_sent before unsent is rewound. With unsent 500 and max_sent 0, this keeps 500 as
      // the high-water mark while unsent returns to 0. In the other order the mark would be lost
      // and resent bytes would look new.
      h->buffer.max_sent = std::max(h->buffer.max_sent, h->buffer.unsent);
      // Everything still held goes again (nothing of it can have been acknowledged).
      h->buffer.unsent = h->buffer.lowest_unacked();
      if (h->pending_class() == PendingClass::Recovery) pending.push_recovery(id, h->priority);
    }
  }
}

}  // namespace quic::core::streams
