// The table's frame writers: STREAM frames in the order of the pending-send queue, and the
// stream-related control frames the connection's queue holds.
#include <algorithm>

#include "common/log.h"
#include "quic/core/connection/log_targets.h"
#include "quic/core/streams/stream_table.h"
#include "quic/core/varint.h"

namespace quic::core::streams {
namespace {

namespace log = common::log;

bool tracing() { return log::enabled(log::Level::Trace, kStreamStateTarget); }

}  // namespace

// Each round pops one stream, writes one frame for it and queues it again if it still has
// something to send. It ends when the queue is empty or the space left is no more than
// kStreamFrameBound.
StreamFrameMetas StreamTable::fill_stream_frames(std::vector<std::uint8_t>& buf, std::size_t max_size,
                                                  bool fairness) {
  StreamFrameMetas metas;
  while (buf.size() + kStreamFrameBound < max_size) {
    const auto entry = pending.pop_next();
    if (!entry) break;
    const StreamId id = entry->id;
    SendHalf* h = find_send_half(id);
    // The entry is already popped, so a stream that was reset, released or has nothing left to
    // send simply drops out of the queue.
    if (!h || h->phase == SendPhase::ResetSent || !h->is_pending()) continue;

    // Takes off the type byte and the stream id: with 1200 bytes allowed, 100 used and id 12,
    // which encodes in one byte, 1098 remain for the rest of the frame.
    const std::size_t room = max_size - buf.size() - 1 - varint::size(id.value);
    // Read before next_range picks the bytes, so it marks what had been sent before this frame.
    const std::uint64_t high_water = h->buffer.high_water();
    const auto [range, with_length] = h->buffer.next_range(room);
    // The FIN goes only on a frame that reaches the end of the written data, so a resent tail
    // carries it again.
    const bool fin = range.end == h->buffer.offset && h->phase == SendPhase::Finishing;
    if (sample && sample->stream_id == id && !sample->observation.zero_rtt_rejected) {
      sample->on_frame_written(range.start, range.end, fin, high_water);
    }
    // Only bytes above the old mark are new. With a mark of 1000, a range of 900 to 1300 counts
    // 300, and a resent range of 600 to 1000 counts 0.
    if (counts_admission()) admission->first_packetized(range.end > high_water ? range.end - high_water : 0);
    h->fin_sent = h->fin_sent || fin;
    if (fin) h->fin_pending = false;
    // pop_next took the entry out, so without a new one the rest of the data would wait unsent.
    if (h->is_pending()) {
      if (fairness) pending.push(id, h->priority, h->pending_class());
      else pending.requeue_continuation(id, h->priority, h->pending_class());
    }
    if (tracing()) {
      log::trace(kStreamStateTarget, "STREAM",
                 {{"id", to_string(id)}, {"off", range.start}, {"len", range.end - range.start}, {"fin", fin}});
    }
    const frame::StreamMeta meta{id, range.start, range.end, fin};
    frame::encode_stream_header(meta, with_length, buf);
    h->buffer.copy_range(range, buf);
    metas.push_back(meta);
  }
  return metas;
}

void StreamTable::fill_control_frames(std::vector<std::uint8_t>& buf, ControlFrameQueue& queue,
                                      std::optional<ControlFrameQueue>& record, FrameStats& stats,
                                      std::size_t max_size) {
  // Creates the record on first use, so a call that writes no control frame leaves it absent.
  auto rec = [&]() -> ControlFrameQueue& {
    if (!record) record.emplace();
    return *record;
  };

  while (buf.size() + kResetStreamBound < max_size && !queue.reset_stream.empty()) {
    const auto [id, code] = queue.reset_stream.back();
    queue.reset_stream.pop_back();
    // Only this entry goes: the other streams' resets stay queued.
    const SendHalf* h = find_send_half(id);
    // With no send half there is no final size to report, so the reset is dropped without a frame
    // or a record.
    if (!h) continue;
    if (tracing()) log::trace(kStreamStateTarget, "RESET_STREAM", {{"stream", to_string(id)}});
    rec().reset_stream.emplace_back(id, code);
    varint::encode(FrameType::RESET_STREAM.value, buf);
    varint::encode(id.value, buf);
    varint::encode(code, buf);
    // The final size covers all bytes written to the stream, including those that never went into
    // a packet.
    varint::encode(h->buffer.offset, buf);
    ++stats.reset_stream;
  }

  while (buf.size() + kStopSendingBound < max_size && !queue.stop_sending.empty()) {
    const auto [id, code] = queue.stop_sending.back();
    queue.stop_sending.pop_back();
    if (tracing()) log::trace(kStreamStateTarget, "STOP_SENDING", {{"stream", to_string(id)}});
    varint::encode(FrameType::STOP_SENDING.value, buf);
    varint::encode(id.value, buf);
    varint::encode(code, buf);
    rec().stop_sending.emplace_back(id, code);
    ++stats.stop_sending;
  }

  if (queue.max_data && buf.size() + kMaxDataBound < max_size) {
    queue.max_data = false;
    // Larger values cannot be encoded as a varint. The announced limit below only rises, so
    // repeating an old value does not lower it.
    const std::uint64_t v = std::min(local_max_data, VarInt::kMax);
    if (tracing()) log::trace(kStreamStateTarget, "MAX_DATA", {{"value", v}});
    if (v > announced_max_data.value()) announced_max_data = VarInt::from_u64_checked(v);
    rec().max_data = true;
    varint::encode(FrameType::MAX_DATA.value, buf);
    varint::encode(v, buf);
    ++stats.max_data;
  }

  while (buf.size() + kMaxStreamDataBound < max_size && !queue.max_stream_data.empty()) {
    const StreamId id = queue.max_stream_data.pop_first();
    // Streams that no longer need credit are dropped here, and the lookup on the next line relies
    // on this check because it dereferences the half untested.
    if (!wants_stream_credit(id)) continue;
    RecvHalf& h = *recv_halves.find(id)->half;
    rec().max_stream_data.insert(id);
    // The limit is a fixed window past what was read: offset 5000 with a window of 10000 announces
    // 15000.
    const std::uint64_t v = std::min(h.assembler.read_offset() + stream_receive_window, VarInt::kMax);
    h.stream_credit_sent = std::max(h.stream_credit_sent, v);
    if (tracing()) log::trace(kStreamStateTarget, "MAX_STREAM_DATA", {{"stream", to_string(id)}, {"max", v}});
    varint::encode(FrameType::MAX_STREAM_DATA.value, buf);
    varint::encode(id.value, buf);
    varint::encode(v, buf);
    ++stats.max_stream_data;
  }

  for (Dir d : {Dir::Bi, Dir::Uni}) {
    // A direction that is not flagged is skipped; one that does not fit keeps its flag for a later
    // call.
    if (!queue.max_streams_for(d) || buf.size() + kMaxStreamsBound >= max_size) continue;
    queue.max_streams_for(d) = false;
    rec().max_streams_for(d) = true;
    announced_limit[dir_index(d)] = local_limit[dir_index(d)];
    if (tracing()) {
      log::trace(kStreamStateTarget, fmt::format("MAX_STREAMS ({})", debug_string(d)), {{"value", local_limit[dir_index(d)]}});
    }
    varint::encode(d == Dir::Bi ? FrameType::MAX_STREAMS_BIDI.value : FrameType::MAX_STREAMS_UNI.value, buf);
    varint::encode(local_limit[dir_index(d)], buf);
    ++stats.max_streams(d);
  }
}

}  // namespace quic::core::streams
