// Receive-side frame handlers of the table: STREAM and RESET_STREAM, and the read credit that
// flows back into the connection window.
#include "common/log.h"
#include "common/result.h"
#include "quic/core/congestion/convert.h"
#include "quic/core/connection/log_targets.h"
#include "quic/core/streams/stream_table.h"

namespace quic::core::streams {
namespace {

// Applies STREAM and RESET_STREAM frames to a stream's receive record and keeps the
// connection-level byte counts in step. Both handlers check the id, fetch the record through
// recv_half(), let the record judge the frame, then add the new bytes to data_received. Bytes
// nobody will read go back through release_read_credit(), whose result tells the caller whether
// MAX_DATA is due. A frame for a stream whose entry is gone is dropped without an error.
constexpr std::uint64_t kVarIntBound = std::uint64_t{1} << 62;
using congestion::sat_add;

}  // namespace

RecvHalf* StreamTable::recv_half(StreamId id) {
  RecvSlot* slot = recv_halves.find(id);
  if (!slot) return nullptr;
  if (!slot->half) slot->half = std::make_unique<RecvHalf>(stream_receive_window);
  // Calling this marks the entry as in use, so the handlers first reject illegal ids with
  // recv_half_for_frame().
  slot->open = true;
  return slot->half.get();
}

common::Result<bool, TransportError> StreamTable::on_stream_frame(const frame::Stream& frame, std::size_t payload_len) {
  if (auto ok = recv_half_for_frame(frame.id); !ok) {
    common::log::debug(kStreamStateTarget, "received illegal STREAM frame");
    return std::unexpected(std::move(ok.error()));
  }
  RecvHalf* h = recv_half(frame.id);
  if (!h) {
    common::log::trace(kStreamStateTarget, "dropping frame for closed stream");
    return false;
  }
  if (h->phase == RecvPhase::ResetReceived) {
    common::log::trace(kStreamStateTarget, "dropping frame for finished stream");
    return false;
  }
  auto in = h->ingest(frame, payload_len, data_received, local_max_data);
  if (!in) return std::unexpected(std::move(in.error()));
  data_received = sat_add(data_received, in->new_bytes);
  if (!h->stopped) {
    note_stream_frame(frame.id, true);
    return false;
  }
  // A stopped stream stores nothing: its bytes go back to the connection window at once.
  if (in->closed) release_recv(frame.id);
  return release_read_credit(in->new_bytes);
}

common::Result<bool, TransportError> StreamTable::on_reset_stream(const frame::ResetStream& frame) {
  if (auto ok = recv_half_for_frame(frame.id); !ok) {
    common::log::debug(kStreamStateTarget, "received illegal RESET_STREAM frame");
    return std::unexpected(std::move(ok.error()));
  }
  RecvHalf* h = recv_half(frame.id);
  if (!h) {
    common::log::trace(kStreamStateTarget, "received RESET_STREAM on closed stream");
    return false;
  }
  // These values are copied out because on_reset() may move the end and release_recv() recycles
  // the record, after which `h` must not be used.
  const std::uint64_t end_before = h->end;
  auto changed = h->on_reset(frame.error_code, frame.final_offset, data_received, local_max_data);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (!*changed) return false;
  const bool stopped = h->stopped;
  const std::uint64_t read = h->assembler.read_offset();
  if (stopped) release_recv(frame.id);
  note_stream_frame(frame.id, !stopped);
  if (frame.final_offset == read) return false;
  // With a final offset of 1000, an old end of 600 and 200 bytes read, data_received grows by 400.
  // The credit returned is 800 for a running stream and 400 for a stopped one.
  data_received = sat_add(data_received, frame.final_offset - end_before);
  // Stopping already returned everything up to the old end; only what lies beyond it is new.
  return release_read_credit(frame.final_offset - (stopped ? end_before : read));
}

bool StreamTable::wants_stream_credit(StreamId id) const {
  const RecvSlot* slot = recv_halves.find(id);
  return slot && slot->open && slot->half && slot->half->is_open_ended();
}

bool StreamTable::release_read_credit(std::uint64_t c) {
  // Debt is paid before the window grows: 300 bytes against a debt of 100 raise local_max_data by
  // 200, while against 500 they leave it alone and cut the debt to 200.
  if (window_shrink_debt < c) {
    local_max_data = sat_add(local_max_data, c - window_shrink_debt);
    window_shrink_debt = 0;
  } else {
    window_shrink_debt -= c;
  }
  const std::uint64_t announced = announced_max_data.value();
  // MAX_DATA carries a QUIC varint, which must stay below 2^62. The comparison with `announced`
  // keeps the unsigned subtraction from wrapping, and the last test holds the frame back until an
  // eighth of the window has gathered.
  return local_max_data < kVarIntBound && local_max_data >= announced &&
         local_max_data - announced >= receive_window / 8;
}

}  // namespace quic::core::streams
