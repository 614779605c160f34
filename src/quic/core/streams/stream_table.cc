// The table itself: stream slots and their release, the peer's parameters, stream limits, the
// notice queue, 0-RTT rejection, and the pacing-admission budget with its wake-ups.
#include "quic/core/streams/stream_table.h"

#include <algorithm>

#include "common/result.h"
#include "quic/core/assert.h"
#include "quic/core/congestion/convert.h"

namespace quic::core::streams {
namespace {

// Keeps the streams of one connection as entries in two id maps, one for send halves and one for
// receive halves. Entries for the peer's streams are made ahead of use, up to its concurrency,
// while local ones appear in open(). When nothing of a peer stream is left, release_half() adds
// the next entry and raises local_limit, which check_stream_limits() later flags for announcing.
// Ended records go to spare lists that later streams draw from. Ids in blocked_writers are popped
// by poll_notice() and next_indexed_writable() once write_limit() leaves room.
constexpr std::array<Dir, 2> kDirs{Dir::Bi, Dir::Uni};
using congestion::sat_sub;

}  // namespace

StreamTable::StreamTable(Side side_, std::uint64_t max_remote_bi, std::uint64_t max_remote_uni,
                         std::uint64_t send_window_, std::uint64_t receive_window_,
                         std::uint64_t stream_receive_window_)
    : side(side_),
      send_window(send_window_),
      local_max_data(receive_window_),
      announced_max_data(VarInt::from_u64_checked(std::min(receive_window_, VarInt::kMax))),
      receive_window(receive_window_),
      stream_receive_window(stream_receive_window_) {
  // The entries for indices 0 to local_limit - 1 exist from here on, so a limit of 100 makes 100
  // entries per direction before the peer has opened anything. remote_in_use starts full because
  // it counts these entries, used or not.
  remote_concurrency = {max_remote_bi, max_remote_uni};
  local_limit = remote_concurrency;
  announced_limit = remote_concurrency;
  remote_in_use = remote_concurrency;
  for (Dir d : kDirs) {
    for (std::uint64_t i = 0; i < local_limit[dir_index(d)]; ++i) add_stream_slots(true, StreamId::make(peer(), d, i));
  }
}

void StreamTable::add_stream_slots(bool remote, StreamId id) {
  const bool uni = id.dir() == Dir::Uni;
  // A one-way stream has an entry just on the side that carries data: none in send_halves for the
  // peer's, none in recv_halves for ours. The null send value stands for a half that send_half()
  // creates on first use.
  if (!(uni && remote)) {
    check(send_halves.try_emplace(id, nullptr).second, "assertion failed: self.send.insert(id, None).is_none()");
  }
  if (!(uni && !remote)) {
    RecvSlot slot;
    // A recycled record is attached with `open` still false; recv_half() sets it when the stream
    // is first used.
    if (!spare_recv.empty()) {
      slot.half = std::move(spare_recv.back());
      spare_recv.pop_back();
    }
    check(recv_halves.try_emplace(id, std::move(slot)).second,
          "assertion failed: self.recv.insert(id, recv).is_none()");
  }
}

void StreamTable::release_half(StreamId id, Half half) {
  if (id.initiator() != side) {
    const std::size_t d = dir_index(id.dir());
    // The caller must have taken the entry of `half` out of its map already, because the release
    // of the second half of a two-way stream looks for the first one's entry to tell whether the
    // stream is over.
    const bool fully_free = id.dir() == Dir::Uni ||
                            (half == Half::Send ? !recv_halves.contains(id) : !send_halves.contains(id));
    if (fully_free) {
      remote_in_use[d] -= 1;
      // With a concurrency of 100 and all in use, one ended stream leaves 99, so n is 1 and the
      // entry at index local_limit is added. If the concurrency is below what is in use, sat_sub
      // gives 0 and no entry is added until enough streams have ended.
      const std::uint64_t n = sat_sub(remote_concurrency[d], remote_in_use[d]);
      for (std::uint64_t k = 0; k < n; ++k) add_stream_slots(true, StreamId::make(peer(), id.dir(), local_limit[d] + k));
      remote_in_use[d] += n;
      local_limit[d] += n;
    }
  }
  if (half == Half::Send) {
    blocked_writers.remove(id);
    send_stream_count = sat_sub(send_stream_count, 1);
  }
}

void StreamTable::release_recv(StreamId id) {
  RecvSlot* slot = recv_halves.find(id);
  if (!slot || !slot->open || !slot->half) {
    assertion_failed("internal error: entered unreachable code: Self::Free on reinit()");
  }
  // The record is moved out before erase() destroys the slot that owns it. It joins the spares
  // before release_half() runs, so the entry added there for the peer's next stream can take it at
  // once.
  std::unique_ptr<RecvHalf> half = std::move(slot->half);
  recv_halves.erase(id);
  half->reset_for_reuse(stream_receive_window);
  spare_recv.push_back(std::move(half));
  release_half(id, Half::Recv);
}

void StreamTable::apply_peer_params(const TransportParameters& params) {
  initial_max_stream_data_uni = params.initial_max_stream_data_uni.value();
  initial_max_stream_data_bidi_local = params.initial_max_stream_data_bidi_local.value();
  initial_max_stream_data_bidi_remote = params.initial_max_stream_data_bidi_remote.value();
  peer_limit[dir_index(Dir::Bi)] = params.initial_max_streams_bidi.value();
  peer_limit[dir_index(Dir::Uni)] = params.initial_max_streams_uni.value();
  peer_max_data = std::max(peer_max_data, params.initial_max_data.value());
  // Halves created before the parameters arrived get their credit here; those still null get it
  // from initial_send_credit(). The peer names its limits from its own side, so its "local"
  // streams are the ones it opened.
  for (std::uint64_t i = 0; i < local_limit[dir_index(Dir::Bi)]; ++i) {
    if (SendHalf* h = find_send_half(StreamId::make(peer(), Dir::Bi, i))) h->max_data = initial_max_stream_data_bidi_local;
  }
}

std::optional<StreamNotice> StreamTable::poll_notice(bool writable) {
  for (Dir d : kDirs) {
    // One Opened notice may stand for several new streams, since the flag holds no count; accept()
    // hands them out one by one.
    if (opened_flag[dir_index(d)]) {
      opened_flag[dir_index(d)] = false;
      return StreamNotice::opened(d);
    }
  }
  if (writable) {
    const std::uint64_t limit = write_limit().effective;
    // Popping removes the id whether or not a notice comes of it: a stream that is gone,
    // finishing, reset or out of its own credit is dropped and the next newest is tried. Nothing
    // in the loop changes the limit, so it is read once.
    while (limit > 0) {
      const auto id = blocked_writers.pop_newest();
      if (!id) break;
      if (admission) admission->count(admission->blocked_writer_index_pops);
      if (SendHalf* h = find_send_half(*id)) {
        h->connection_blocked = false;
        if (h->phase == SendPhase::Ready && h->max_data > h->buffer.offset) {
          if (admission) admission->count(admission->indexed_writable_events);
          return StreamNotice::writable(*id);
        }
      }
    }
  }
  if (!notices.empty()) return notices.pop_front();
  return std::nullopt;
}

common::Result<void, TransportError> StreamTable::recv_half_for_frame(StreamId id) const {
  if (id.initiator() == side) {
    if (id.dir() == Dir::Uni) {
      return std::unexpected(TransportError::STREAM_STATE_ERROR("illegal operation on send-only stream"));
    }
    // Opened indices run from 0 to opened - 1: after three opens, index 2 passes and index 3 is an
    // error. Passing says nothing about the entry, which may be gone because the stream has ended.
    if (id.index() >= opened[dir_index(Dir::Bi)]) {
      return std::unexpected(TransportError::STREAM_STATE_ERROR("operation on unopened stream"));
    }
  } else if (id.index() >= local_limit[dir_index(id.dir())]) {
    return std::unexpected(TransportError::STREAM_LIMIT_ERROR(""));
  }
  return {};
}

void StreamTable::discard_zero_rtt_streams() {
  if (sample) sample->observation.zero_rtt_rejected = true;
  for (Dir d : kDirs) {
    const std::size_t di = dir_index(d);
    for (std::uint64_t i = 0; i < opened[di]; ++i) {
      const StreamId id = StreamId::make(side, d, i);
      // Each local stream opened so far must still have its send entry, as a missing one fails the
      // check below.
      auto entry = send_halves.take(id);
      check(entry.has_value(), "discarded 0-RTT stream has no send entry");
      if (const SendHalf* h = entry->get(); h && h->phase != SendPhase::ResetSent) {
        if (counts_admission()) discard_never_packetized(*h);
        // Its data will never be acknowledged: it leaves the send window.
        unacked_data = sat_sub(unacked_data, h->buffer.unacked_bytes());
      }
      if (d == Dir::Bi) check(recv_halves.erase(id), "discarded 0-RTT stream has no receive entry");
    }
    // Numbering starts again at 0, so the next open() reuses these ids; their entries had to be
    // erased first, or add_stream_slots() would fail its check. A zeroed announced_limit makes the
    // whole local_limit count as unannounced in check_stream_limits().
    opened[di] = 0;
    if (flow_control_adjusted) announced_limit[di] = 0;
  }
  pending.clear();
  send_stream_count = 0;
  data_sent = 0;
  blocked_writers.clear();
}

void StreamTable::note_stream_frame(StreamId id, bool notify_readable) {
  if (id.initiator() == side) {
    if (notify_readable) notices.push_back(StreamNotice::readable(id));
    return;
  }
  const std::size_t d = dir_index(id.dir());
  // A frame for a higher index opens the lower ones too, as QUIC requires. With next_remote at 2,
  // a frame for index 5 sets it to 6 and accept() then yields 2, 3, 4 and 5. The Opened notice
  // takes the place of a Readable one for this frame.
  if (id.index() >= next_remote[d]) {
    next_remote[d] = id.index() + 1;
    opened_flag[d] = true;
  } else if (notify_readable) {
    notices.push_back(StreamNotice::readable(id));
  }
}

bool StreamTable::check_stream_limits(ControlFrameQueue& queue) {
  bool queued = false;
  for (Dir d : kDirs) {
    const std::size_t di = dir_index(d);
    // Announcing in steps saves frames: with a concurrency of 100 the limit must have risen by at
    // least 13. Below 8 the quotient is 0, so a rise of one is enough.
    if (sat_sub(local_limit[di], announced_limit[di]) > remote_concurrency[di] / 8) {
      queue.max_streams_for(d) = true;
      queued = true;
    }
  }
  return queued;
}

bool StreamTable::stream_limits_can_wait(const ControlFrameQueue& queue) const {
  for (Dir d : kDirs) {
    const std::size_t di = dir_index(d);
    // With 100 announced and a concurrency of 100, next_remote at 49 leaves 51 and may wait, while
    // 50 leaves 50 and may not.
    if (queue.max_streams[di] && sat_sub(announced_limit[di], next_remote[di]) <= remote_concurrency[di] / 2) {
      return false;
    }
  }
  return true;
}

std::optional<StreamId> StreamTable::open(Dir dir, bool connection_closed) {
  const std::size_t d = dir_index(dir);
  if (connection_closed || opened[d] >= peer_limit[d]) return std::nullopt;
  const StreamId id = StreamId::make(side, dir, opened[d]);
  opened[d] += 1;
  add_stream_slots(false, id);
  send_stream_count += 1;
  return id;
}

std::optional<StreamId> StreamTable::accept(Dir dir) {
  const std::size_t d = dir_index(dir);
  if (accepted[d] >= next_remote[d]) return std::nullopt;
  const StreamId id = StreamId::make(peer(), dir, accepted[d]);
  accepted[d] += 1;
  // A two-way stream of the peer also has a send half here, counted from the moment the
  // application gets it; release_half() takes it off again.
  if (dir == Dir::Bi) send_stream_count += 1;
  return id;
}

void StreamTable::on_max_streams(Dir dir, std::uint64_t count) {
  const std::size_t d = dir_index(dir);
  // Frames can arrive out of order, so an equal or lower count is ignored and the limit never
  // falls here.
  if (count <= peer_limit[d]) return;
  peer_limit[d] = count;
  notices.push_back(StreamNotice::available(dir));
}

WriteLimit StreamTable::write_limit() const {
  const std::uint64_t credit =
      std::min(sat_sub(peer_max_data, data_sent), sat_sub(send_window, unacked_data));
  // Say peer_max_data is 10000 with 4000 sent, and send_window is 8000 with 3000 unacknowledged:
  // credit is min(6000, 5000) = 5000. A quantum of 2400 with 1000 bytes not yet packetized then
  // leaves 1400 effective. Faulted accounting leaves 0, and intact() is asked before the optional
  // count is read.
  if (!admission) return {credit, credit};
  if (!admission->intact()) return {credit, 0};
  return {credit, std::min(credit, sat_sub(admission->pacing_quantum_bytes,
                                                  *admission->never_first_packetized_stream_bytes))};
}

common::Result<void, PacingAdmissionError> StreamTable::activate_admission(bool connection_closed,
                                                                          std::uint64_t pacing_quantum_bytes) {
  if (connection_closed) return std::unexpected(PacingAdmissionError::ConnectionClosed);
  // A repeated call succeeds but keeps the first quantum.
  if (admission) return {};
  // Stream data the peer has not acknowledged yet was never counted.
  if (unacked_data != 0) return std::unexpected(PacingAdmissionError::DataAlreadyAccepted);
  admission.emplace();
  admission->pacing_quantum_bytes = pacing_quantum_bytes;
  accounting_closed = false;
  return {};
}

void StreamTable::close_accounting() {
  if (!admission || accounting_closed) return;
  admission->close();
  accounting_closed = true;
  blocked_writers.clear();
}

std::optional<StreamId> StreamTable::next_indexed_writable() {
  if (!admission || !admission->intact()) return std::nullopt;
  // The emptiness check must precede the dereference of pop_oldest(). One id is tried per call, so
  // an empty result can also mean that this id was not writable, not that the index is used up.
  if (write_limit().effective == 0 || blocked_writers.linked_empty()) return std::nullopt;
  const StreamId id = *blocked_writers.pop_oldest();
  admission->count(admission->blocked_writer_index_pops);
  if (SendHalf* h = find_send_half(id)) {
    h->connection_blocked = false;
    if (h->phase == SendPhase::Ready && !h->stop_reason && h->buffer.offset < h->max_data) {
      admission->count(admission->indexed_writable_events);
      return id;
    }
  }
  blocked_writers.remove(id);
  return std::nullopt;
}

void StreamTable::discard_never_packetized(const SendHalf& half) { admission->discard(half.never_first_packetized()); }

std::optional<TransportError> never_first_packetized_check(const StreamTable& table, bool connection_closed) {
  if (!table.admission || connection_closed || !table.admission->accounting_fault) return std::nullopt;
  return TransportError::INTERNAL_ERROR(*table.admission->accounting_fault == AccountingFault::Underflow
                                            ? "never-first-packetized stream accounting underflow"
                                            : "never-first-packetized stream accounting overflow");
}

std::uint64_t StreamTable::initial_send_credit(StreamId id) const {
  // The peer's "remote" limit covers the two-way streams opened on this side, its "local" limit
  // those it opened itself.
  if (id.dir() == Dir::Uni) return initial_max_stream_data_uni;
  return id.initiator() == side ? initial_max_stream_data_bidi_remote : initial_max_stream_data_bidi_local;
}

SendHalf* StreamTable::send_half(StreamId id) {
  auto* entry = send_halves.find(id);
  if (!entry) return nullptr;
  if (!*entry) {
    if (spare_send.empty()) {
      *entry = std::make_unique<SendHalf>();
    } else {
      *entry = std::move(spare_send.back());
      spare_send.pop_back();
    }
    (*entry)->max_data = initial_send_credit(id);
  }
  return entry->get();
}

void StreamTable::retire_send(StreamId id) {
  auto entry = send_halves.take(id);
  check(entry.has_value(), "retired stream has no send entry");
  std::unique_ptr<SendHalf>& half = *entry;
  // A bulk stream's large ring is given back; the spares stay within the streams that may be open.
  if (!half || spare_send.size() >= kMaxSpareSendHalves || half->buffer.segment_capacity() > kMaxSpareSegmentSlots)
    return;
  // Everything but the ring's room is that of a new record.
  Ring<SendBuffer::Segment> ring = std::move(half->buffer.segments);
  ring.clear();
  *half = SendHalf{};
  half->buffer.segments = std::move(ring);
  spare_send.push_back(std::move(half));
}

SendHalf* StreamTable::find_send_half(StreamId id) {
  auto* entry = send_halves.find(id);
  return entry ? entry->get() : nullptr;
}

}  // namespace quic::core::streams
