/*
 * A read pass looks up the stream's receive half, fixes its reading order and then pulls chunks
 * from the half's assembler. Data comes first: a reset or the end of the stream is looked at only
 * when the assembler yields nothing, and either one releases the half. Finalizing turns the bytes
 * counted during the pass into connection credit, and the destructor does it if the caller did
 * not. Stopping discards stored data and returns credit for what was never read.
 */
#include "quic/core/recv_stream.h"

#include <utility>

#include <fmt/format.h>

#include "common/result.h"
#include "quic/core/assert.h"

namespace quic::core {

std::string_view ReadStartError::text() const {
  return kind == Kind::ClosedStream ? ClosedStream{}.text() : IllegalOrderedRead{}.text();
}

std::string StreamReadError::text() const {
  if (kind == Kind::Reset) return fmt::format("reset by peer: error {}", error_code.value());
  return "blocked";
}

common::Result<ReadSession, ReadStartError> ReadSession::begin(streams::StreamTable& table, ControlFrameQueue& queue,
                                                              StreamId id, bool ordered) {
  streams::RecvHalf* h = table.recv_half(id);
  if (!h || h->stopped) return std::unexpected(ReadStartError{ReadStartError::Kind::ClosedStream});
  // Fails only for an ordered pass after an unordered one; going from ordered to unordered is
  // allowed.
  if (!h->assembler.set_order_mode(ordered)) {
    // The half was taken for the pass and is dropped with it: the stream reads as closed.
    table.recv_halves.erase(id);
    return std::unexpected(ReadStartError{ReadStartError::Kind::IllegalOrderedRead});
  }
  return ReadSession(table, queue, id, ordered, h);
}

// Clearing the source's table pointer makes its destructor and finalize() do nothing, so the bytes
// read are credited once.
ReadSession::ReadSession(ReadSession&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)),
      queue_(other.queue_),
      id_(other.id_),
      ordered_(other.ordered_),
      half_(std::exchange(other.half_, nullptr)),
      read_(other.read_),
      state_(other.state_),
      reset_code_(other.reset_code_) {}

ReadSession::~ReadSession() {
  if (table_) finalize();
}

common::Result<std::optional<ReceivedChunk>, StreamReadError> ReadSession::next(std::size_t max_length) {
  switch (state_) {
    // The half is already released in this state, so repeated calls answer from the saved code.
    case State::ResetSeen:
      return std::unexpected(StreamReadError{StreamReadError::Kind::Reset, reset_code_});
    case State::Ended:
      return std::optional<ReceivedChunk>();
    case State::Finalized:
      assertion_failed("must not call next() after finalize()");
    case State::Reading:
      break;
  }
  if (auto chunk = half_->assembler.read(max_length, ordered_)) {
    read_ += chunk->bytes.size();
    return chunk;
  }
  if (half_->phase == streams::RecvPhase::ResetReceived) {
    state_ = State::ResetSeen;
    reset_code_ = half_->reset_code;
    // Cleared before the release so that the session keeps no pointer to a released half;
    // finalize() skips the stream window in this state.
    half_ = nullptr;
    table_->release_recv(id_);
    return std::unexpected(StreamReadError{StreamReadError::Kind::Reset, reset_code_});
  }
  // The read offset grows by each chunk's length even in unordered mode, so equality means that
  // every byte was handed out. With final size 10, reading 5 to 10 first gives offset 5, and
  // reading 0 to 5 then gives 10.
  if (half_->final_size && *half_->final_size == half_->end && half_->end == half_->assembler.read_offset()) {
    state_ = State::Ended;
    half_ = nullptr;
    table_->release_recv(id_);
    return std::optional<ReceivedChunk>();
  }
  return std::unexpected(StreamReadError{StreamReadError::Kind::Blocked, {}});
}

bool ReadSession::finalize() {
  if (state_ == State::Finalized || !table_) return false;
  bool queued = table_->check_stream_limits(*queue_);
  if (state_ == State::Reading) {
    const std::uint64_t window = table_->stream_receive_window;
    const std::uint64_t could = half_->assembler.read_offset() + window;
    // An update waits until the window can move by an eighth. With window 800, read offset 300 and
    // 1000 announced, the limit could be 1100, and the gain of 100 just qualifies.
    const std::uint64_t unannounced = could > half_->stream_credit_sent ? could - half_->stream_credit_sent : 0;
    if (half_->is_open_ended() && unannounced >= window / 8) {
      queue_->max_stream_data.insert(id_);
      queued = true;
    }
    half_ = nullptr;
  }
  state_ = State::Finalized;
  // Runs after a reset or the end too, since bytes read count towards the connection's window
  // whatever became of the stream.
  if (table_->release_read_credit(read_)) {
    queue_->max_data = true;
    queued = true;
  }
  return queued;
}

common::Result<void, ClosedStream> RecvStream::stop(VarInt error_code) {
  streams::RecvHalf* h = table_.recv_half(id_);
  if (!h || h->stopped) return std::unexpected(ClosedStream{});
  h->stopped = true;
  // The read offset survives this, and the credit below depends on it: end 900 with 300 read
  // returns 600.
  h->assembler.drop_stored();
  // A reset already returned its credit when it arrived; only unread data of a live stream is new.
  const std::uint64_t credit =
      h->phase == streams::RecvPhase::ResetReceived ? 0 : h->end - h->assembler.read_offset();
  queue_.max_stream_data.erase(id_);
  if (h->phase == streams::RecvPhase::Receiving) queue_.stop_sending.emplace_back(id_, error_code);
  if (h->final_size_known()) table_.release_recv(id_);
  if (table_.release_read_credit(credit)) queue_.max_data = true;
  return {};
}

}  // namespace quic::core
