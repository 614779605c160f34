// StreamTable: all stream state of one QUIC connection: the send and receive halves of every
// stream, the stream-count limits in both directions, the connection-level flow-control
// counters, the notices for the application, the pending-send queue, the blocked-writer index
// with the pacing-admission statistics, and the stream transmission sample. The connection owns
// one, feeds it the stream frames it receives, asks it for frames to send and forwards its
// notices; stream handles reach it through the views SendStream, RecvStream and ReadSession.
//
//   streams::StreamTable table(Side::Client, 100, 100, send_window, receive_window, stream_window);
//   table.apply_peer_params(peer);
//   auto id = table.open(Dir::Bi, /*connection_closed=*/false);
//   SendStream(table, queue, *id, false).write(data);
//   table.fill_control_frames(packet, queue, record, stats, 1200);
//   auto metas = table.fill_stream_frames(packet, 1200, /*fairness=*/true);
//
// Every operation runs under the owning connection's lock; the table takes no lock of its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/result.h"
#include "quic/core/congestion/controller.h"
#include "quic/core/control_frame_queue.h"
#include "quic/core/frame.h"
#include "quic/core/frame_encode.h"
#include "quic/core/frame_stats.h"
#include "quic/core/stream_id.h"
#include "quic/core/streams/admission.h"
#include "quic/core/streams/blocked_writer_index.h"
#include "quic/core/streams/id_map.h"
#include "quic/core/streams/pending_queue.h"
#include "quic/core/streams/recv_half.h"
#include "quic/core/streams/ring.h"
#include "quic/core/streams/send_chunk_pool.h"
#include "quic/core/streams/send_half.h"
#include "quic/core/streams/transmission_sample.h"
#include "quic/core/time.h"
#include "quic/core/transport_error.h"
#include "quic/core/transport_parameters.h"

namespace quic::core::streams {

struct StreamNotice {
  enum class Kind : std::uint8_t { Opened, Readable, Writable, Finished, Stopped, Available };
  Kind kind = Kind::Opened;
  Dir dir = Dir::Bi;   // Opened, Available
  StreamId id;         // Readable, Writable, Finished, Stopped
  VarInt error_code;   // Stopped
  friend bool operator==(const StreamNotice&, const StreamNotice&) = default;

  static StreamNotice opened(Dir d) { return {Kind::Opened, d, {}, {}}; }
  static StreamNotice readable(StreamId i) { return {Kind::Readable, Dir::Bi, i, {}}; }
  static StreamNotice writable(StreamId i) { return {Kind::Writable, Dir::Bi, i, {}}; }
  static StreamNotice finished(StreamId i) { return {Kind::Finished, Dir::Bi, i, {}}; }
  static StreamNotice stopped(StreamId i, VarInt code) { return {Kind::Stopped, Dir::Bi, i, code}; }
  static StreamNotice available(Dir d) { return {Kind::Available, d, {}, {}}; }
};

// A stream's receive entry: not yet used (no record), Open (a record in use) or Spare (a
// recycled record waiting for its stream).
struct RecvSlot {
  std::unique_ptr<RecvHalf> half;
  bool open = false;
};

enum class Half : std::uint8_t { Send, Recv };

// The STREAM frames of one packet: the first two (a retransmitted range and new data behind it,
// say) are held without allocating.
class StreamFrameMetas {
 public:
  void push_back(const frame::StreamMeta& m) {
    if (size_ < kInline) inline_[size_] = m;
    else rest_.push_back(m);
    ++size_;
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const frame::StreamMeta& operator[](std::size_t i) const { return i < kInline ? inline_[i] : rest_[i - kInline]; }

 private:
  static constexpr std::size_t kInline = 2;
  std::array<frame::StreamMeta, kInline> inline_{};
  std::vector<frame::StreamMeta> rest_;
  std::size_t size_ = 0;
};

struct WriteLimit {
  std::uint64_t credit = 0;     // connection credit and send window
  std::uint64_t effective = 0;  // with the pacing budget when admission is on
};

// Size bounds: another frame of a kind starts only while more than this many bytes are free.
inline constexpr std::size_t kStreamFrameBound = 25;
inline constexpr std::size_t kResetStreamBound = 25;
inline constexpr std::size_t kStopSendingBound = 17;
inline constexpr std::size_t kMaxStreamDataBound = 17;
inline constexpr std::size_t kMaxDataBound = 9;
inline constexpr std::size_t kMaxStreamsBound = 9;
// Send records kept for reuse, and the largest segment ring one of them may keep.
inline constexpr std::size_t kMaxSpareSendHalves = 16;
inline constexpr std::size_t kMaxSpareSegmentSlots = 64;

class StreamTable {
 public:
  // The remote concurrency values also set `local_limit`, `announced_limit` and `remote_in_use`.
  StreamTable(Side side, std::uint64_t max_remote_bi, std::uint64_t max_remote_uni, std::uint64_t send_window,
              std::uint64_t receive_window, std::uint64_t stream_receive_window);

  // ---- streams, limits, notices -------------------------------------------------------------
  void add_stream_slots(bool remote, StreamId id);
  void release_half(StreamId id, Half half);
  // Recycles the stream's Open receive record and releases its receive half.
  void release_recv(StreamId id);
  // Takes the stream's send half out of the table (it must have one), keeping its record for a
  // stream opened later; the caller releases the half.
  void retire_send(StreamId id);
  void apply_peer_params(const TransportParameters& params);
  std::optional<StreamNotice> poll_notice(bool writable);
  common::Result<void, TransportError> recv_half_for_frame(StreamId id) const;
  void discard_zero_rtt_streams();
  // Remote-stream bookkeeping after a frame of the stream was applied.
  void note_stream_frame(StreamId id, bool notify_readable);
  // Sets the MAX_STREAMS flags that are due; whether any was set.
  bool check_stream_limits(ControlFrameQueue& queue);
  // Whether the raised stream limits `queue` owes may wait for a packet that goes anyway: the
  // peer still has more than half of its concurrency to open in every direction owed (so never
  // when it has none left, whatever the concurrency).
  bool stream_limits_can_wait(const ControlFrameQueue& queue) const;
  // A new local stream, unless the connection is closing or the peer's limit is reached.
  std::optional<StreamId> open(Dir dir, bool connection_closed);
  // The next stream the peer opened in `dir` and the application has not been handed yet.
  std::optional<StreamId> accept(Dir dir);
  // MAX_STREAMS: a raised limit queues an Available notice.
  void on_max_streams(Dir dir, std::uint64_t count);
  void on_max_data(std::uint64_t value) { peer_max_data = std::max(peer_max_data, value); }

  // ---- pacing admission ---------------------------------------------------------------------
  WriteLimit write_limit() const;
  bool admission_active() const { return admission.has_value(); }
  // Turns admission on with the connection's pacing budget.
  common::Result<void, PacingAdmissionError> activate_admission(bool connection_closed,
                                                               std::uint64_t pacing_quantum_bytes);
  // At connection close: settles the never-first-packetized count once and clears the index.
  void close_accounting();
  std::optional<StreamId> next_indexed_writable();

  // ---- send side (frame handlers) -----------------------------------------------------------
  // The half of `id`, created on first use; null when the stream has no send entry.
  SendHalf* send_half(StreamId id);
  // The half of `id` when it exists and was created; never creates one.
  SendHalf* find_send_half(StreamId id);
  void on_stop_sending(StreamId id, VarInt code);
  common::Result<void, TransportError> on_max_stream_data(StreamId id, std::uint64_t offset);
  void on_stream_frame_acked(const frame::StreamMeta& meta);
  void on_reset_acked(StreamId id);
  void on_stream_frame_lost(const frame::StreamMeta& meta);
  void resend_zero_rtt_data();
  // Queues a half that just became pending (write, finish).
  void queue_pending(StreamId id, const SendHalf& half) { pending.push(id, half.priority, half.pending_class()); }

  // ---- receive side -------------------------------------------------------------------------
  // Whether MAX_DATA is due, or the error that closes the connection.
  common::Result<bool, TransportError> on_stream_frame(const frame::Stream& frame, std::size_t payload_len);
  common::Result<bool, TransportError> on_reset_stream(const frame::ResetStream& frame);
  bool wants_stream_credit(StreamId id) const;
  // The Open receive record of `id`, created when the entry is empty; null without an entry.
  RecvHalf* recv_half(StreamId id);
  // Returns `c` bytes of read credit to the connection window; whether MAX_DATA is due.
  bool release_read_credit(std::uint64_t c);

  // ---- frame writers ------------------------------------------------------------------------
  StreamFrameMetas fill_stream_frames(std::vector<std::uint8_t>& buf, std::size_t max_size, bool fairness);
  // `record` is the packet's record of sent control frames, created on first use.
  void fill_control_frames(std::vector<std::uint8_t>& buf, ControlFrameQueue& queue,
                           std::optional<ControlFrameQueue>& record, FrameStats& stats, std::size_t max_size);

  // ---- transmission sample ------------------------------------------------------------------
  common::Result<std::uint64_t, SampleRefusal> register_sample(StreamId id, Instant now, std::uint64_t bytes_in_flight,
                                                             std::uint64_t congestion_window, Duration rtt);
  void record_congestion_refusal(Instant now, const congestion::Controller& controller,
                                 std::uint64_t bytes_in_flight, std::uint64_t attempted_bytes);
  void record_pacing_refusal(Instant now, const congestion::Controller& controller, std::uint64_t bytes_in_flight,
                             std::uint64_t attempted_bytes, Instant pacing_deadline);
  // At the start of every transmit step.
  void update_sample_clock(Instant now);
  std::optional<TransmissionObservation> take_sample(std::uint64_t generation);

  // ---- state (read and written by the connection) -------------------------------------------
  Side side;
  IdMap<std::unique_ptr<SendHalf>> send_halves;  // a null value: the half is not created yet
  IdMap<RecvSlot> recv_halves;
  std::vector<std::unique_ptr<RecvHalf>> spare_recv;
  // Send records of ended streams, as new and with their segment ring's room: a connection that
  // sends a stream per message allocates no record and no ring for each.
  std::vector<std::unique_ptr<SendHalf>> spare_send;
  std::array<std::uint64_t, 2> opened{};
  std::array<std::uint64_t, 2> peer_limit{};
  std::array<std::uint64_t, 2> local_limit{};
  std::array<std::uint64_t, 2> announced_limit{};
  std::array<std::uint64_t, 2> remote_in_use{};
  std::array<std::uint64_t, 2> remote_concurrency{};
  std::array<std::uint64_t, 2> next_remote{};
  std::array<std::uint64_t, 2> accepted{};  // peer streams handed to the application
  std::array<bool, 2> opened_flag{};
  std::uint64_t send_stream_count = 0;
  std::uint64_t peer_max_data = 0;
  std::uint64_t data_sent = 0;
  std::uint64_t unacked_data = 0;
  std::uint64_t send_window = 0;
  std::uint64_t local_max_data = 0;
  VarInt announced_max_data;
  std::uint64_t data_received = 0;
  std::uint64_t receive_window = 0;
  std::uint64_t stream_receive_window = 0;
  std::uint64_t window_shrink_debt = 0;
  std::uint64_t initial_max_stream_data_uni = 0;
  std::uint64_t initial_max_stream_data_bidi_local = 0;
  std::uint64_t initial_max_stream_data_bidi_remote = 0;
  bool flow_control_adjusted = false;
  Ring<StreamNotice> notices;
  PendingQueue pending;
  BlockedWriterIndex blocked_writers;
  std::optional<UnsentAdmissionStats> admission;
  bool accounting_closed = false;
  std::optional<StreamTransmissionSample> sample;
  std::uint64_t sample_generation = 0;
  SendChunkPool send_chunks;  // what span writes are copied into

 private:
  std::uint64_t initial_send_credit(StreamId id) const;
  Side peer() const { return side == Side::Client ? Side::Server : Side::Client; }
  bool counts_admission() const { return admission && !accounting_closed; }
  void discard_never_packetized(const SendHalf& half);
  void refusal(Instant now, const congestion::Controller& controller, std::uint64_t bytes_in_flight,
               std::uint64_t attempted_bytes, std::optional<Instant> pacing_deadline);
};

// With admission on and the connection not closed, a faulted accounting closes the connection
// with this INTERNAL_ERROR.
std::optional<TransportError> never_first_packetized_check(const StreamTable& table, bool connection_closed);

inline std::size_t dir_index(Dir d) { return static_cast<std::size_t>(d); }

}  // namespace quic::core::streams
