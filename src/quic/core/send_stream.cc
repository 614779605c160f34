/*
 * Applies writes, finishes and resets to one stream's send half and keeps the connection-wide
 * totals in the stream table in step with it. A write is measured against the connection-level
 * limit and the stream's own credit; accepted chunks go into the half's buffer, and the stream
 * joins the pending queue from which STREAM frames are built. A refusal at connection level enters
 * the stream in blocked_writers, and a successful write, finish or reset takes it out again. A
 * reset also drops the stream from the pending queue and leaves an entry in the control frame
 * queue.
 */
#include "quic/core/send_stream.h"

#include <algorithm>
#include <limits>

#include "common/log.h"
#include "common/result.h"

namespace quic::core {
namespace {

namespace log = common::log;
using streams::SendHalf;
using streams::SendPhase;

constexpr std::string_view kSendStreamTarget = "quic::core::connection::streams";

}  // namespace

std::string StreamWriteError::text() const {
  switch (kind) {
    case Kind::Blocked:
      return "blocked";
    case Kind::Stopped:
      return fmt::format("sending stopped by peer: error {}", error_code.value());
    case Kind::ClosedStream:
      break;
  }
  return "closed stream";
}

std::string StreamFinishError::text() const {
  if (kind == Kind::Stopped) return fmt::format("sending stopped by peer: error {}", error_code.value());
  return "closed stream";
}

common::Result<Written, StreamWriteError> SendStream::write_chunks(streams::ByteSource& source) {
  streams::StreamTable& t = table_;
  if (closing_) {
    if (log::enabled(log::Level::Trace, kSendStreamTarget)) {
      log::trace(kSendStreamTarget, "write blocked; connection draining", {{"self.id", to_string(id_)}});
    }
    return std::unexpected(StreamWriteError::blocked());
  }
  const streams::WriteLimit limit = t.write_limit();
  SendHalf* h = t.send_half(id_);
  if (!h) return std::unexpected(StreamWriteError::closed_stream());
  auto& admission = t.admission;

  bool refused = limit.effective == 0;
  // With admission on, a stopped or finished stream reports that before any refusal is counted or
  // indexed. Without it, the same checks come after the connection-level refusal, so such a stream
  // gets Blocked while the limit is zero.
  if (admission) {
    if (h->phase != SendPhase::Ready) return std::unexpected(StreamWriteError::closed_stream());
    if (h->stop_reason) return std::unexpected(StreamWriteError::stopped(*h->stop_reason));
    if (refused) {
      if (t.data_sent == t.peer_max_data) admission->count(admission->peer_connection_credit_blocked_writes);
      if (t.unacked_data >= t.send_window) admission->count(admission->local_send_window_blocked_writes);
    }
  }
  if (refused) {
    // The effective limit is zero here, so credit above zero means the pacing budget alone refused
    // the write.
    const bool budget_only = admission && limit.credit > 0;
    if (budget_only) {
      admission->count(admission->pacing_budget_limited_writes);
      admission->count(admission->pacing_budget_blocked_writes);
    }
    if (log::enabled(log::Level::Trace, kSendStreamTarget)) {
      log::trace(kSendStreamTarget, "write blocked by connection-level flow control or send window",
                 {{"stream", to_string(id_)}, {"max_data", t.peer_max_data}, {"data_sent", t.data_sent}});
    }
    h->connection_blocked = true;
    // The entry counts as pacing-only just when the stream also has credit of its own; otherwise
    // more pacing budget would not let it write.
    t.blocked_writers.insert(id_, budget_only && h->buffer.offset < h->max_data);
    return std::unexpected(StreamWriteError::blocked());
  }

  const bool was_pending = h->is_pending();
  if (h->phase != SendPhase::Ready) return std::unexpected(StreamWriteError::closed_stream());
  if (h->stop_reason) return std::unexpected(StreamWriteError::stopped(*h->stop_reason));
  // The comparison keeps the unsigned subtraction from wrapping. With max_data 1000 and offset
  // 1000 the budget is 0, and the write is refused without an entry in blocked_writers, which
  // holds connection-level refusals.
  const std::uint64_t budget = h->max_data > h->buffer.offset ? h->max_data - h->buffer.offset : 0;
  if (budget == 0) return std::unexpected(StreamWriteError::blocked());

  std::uint64_t allow = std::min(budget, limit.effective);
  const std::size_t chunks_before = source.consumed_chunks();
  std::size_t written = 0;
  while (allow > 0) {
    // The cap matters where size_t is narrower than 64 bits. An empty chunk means the source has
    // run out, which ends the loop before allow is used up.
    Bytes chunk = source.take_chunk(
        static_cast<std::size_t>(std::min<std::uint64_t>(allow, std::numeric_limits<std::size_t>::max())),
        &t.send_chunks);
    if (chunk.empty()) break;
    allow -= chunk.size();
    written += chunk.size();
    h->buffer.write(std::move(chunk));
  }

  h->connection_blocked = false;
  t.blocked_writers.remove(id_);
  t.data_sent += written;
  t.unacked_data += written;
  if (admission) {
    admission->accept_write(written);
    // Counts a write that used up a limit set by pacing rather than credit: with effective 300 and
    // credit 1000, taking 300 bytes counts and taking 299 does not.
    if (written == limit.effective && limit.effective < limit.credit) {
      admission->count(admission->pacing_budget_limited_writes);
    }
  }
  if (log::enabled(log::Level::Trace, kSendStreamTarget)) {
    log::trace(kSendStreamTarget, fmt::format("wrote {} bytes", written), {{"stream", to_string(id_)}});
  }
  // An empty write leaves nothing to send, so it queues nothing either.
  if (!was_pending && h->is_pending()) t.queue_pending(id_, *h);
  return Written{written, source.consumed_chunks() - chunks_before};
}

common::Result<std::size_t, StreamWriteError> SendStream::write(std::span<const std::uint8_t> data) {
  streams::ByteSource source(data);
  auto w = write_chunks(source);
  if (!w) return std::unexpected(w.error());
  return w->bytes;
}

common::Result<void, StreamFinishError> SendStream::finish() {
  SendHalf* h = table_.send_half(id_);
  if (!h) return std::unexpected(StreamFinishError{StreamFinishError::Kind::ClosedStream, {}});
  // Must be read before fin_pending is set, since the FIN itself makes the stream pending and the
  // stream would then not be queued below.
  const bool was_pending = h->is_pending();
  // Tested before the phase, so a stopped stream reports Stopped even if it was already finishing.
  // A second finish without a stop gets ClosedStream.
  if (h->stop_reason) return std::unexpected(StreamFinishError{StreamFinishError::Kind::Stopped, *h->stop_reason});
  if (h->phase != SendPhase::Ready) return std::unexpected(StreamFinishError{StreamFinishError::Kind::ClosedStream, {}});
  h->phase = SendPhase::Finishing;
  h->fin_acked = false;
  h->fin_pending = true;
  h->connection_blocked = false;
  table_.blocked_writers.remove(id_);
  if (!was_pending) table_.queue_pending(id_, *h);
  return {};
}

common::Result<void, ClosedStream> SendStream::reset(VarInt error_code) {
  SendHalf* h = table_.send_half(id_);
  if (!h || h->phase == SendPhase::ResetSent) return std::unexpected(ClosedStream{});
  const std::uint64_t unacked = h->buffer.unacked_bytes();
  // Bytes of a reset stream no longer count against the send window. The subtraction stops at
  // zero, and data_sent stays as it is because the written bytes remain charged to the connection
  // credit.
  table_.unacked_data = table_.unacked_data > unacked ? table_.unacked_data - unacked : 0;
  if (table_.admission && !table_.accounting_closed) table_.admission->discard(h->never_first_packetized());
  h->phase = SendPhase::ResetSent;
  h->connection_blocked = false;
  table_.blocked_writers.remove(id_);
  table_.pending.remove(id_);
  // The half must stay in the table until the frame is written: fill_control_frames reads the
  // final size from its buffer and drops the entry if the half is gone.
  queue_.reset_stream.emplace_back(id_, error_code);
  return {};
}

common::Result<void, ClosedStream> SendStream::set_priority(std::int32_t priority) {
  SendHalf* h = table_.send_half(id_);
  if (!h) return std::unexpected(ClosedStream{});
  // Does not move an entry already in the pending queue; the new value is used when the stream is
  // next pushed.
  h->priority = priority;
  return {};
}

common::Result<std::optional<VarInt>, ClosedStream> SendStream::stop_reason() const {
  const auto* entry = table_.send_halves.find(id_);
  if (!entry) return std::unexpected(ClosedStream{});
  // A known stream whose half is still empty has no stop reason, which is different from an
  // unknown stream.
  if (!*entry) return std::optional<VarInt>();
  return (*entry)->stop_reason;
}

}  // namespace quic::core
