// RecvStream and ReadSession: the connection's receive view of one stream. A read pass
// (ReadSession) hands out the stream's data chunk by chunk, in order or as it arrived, and when
// it ends (finalize, or its destruction) returns the bytes read as flow-control credit and queues
// the window updates that became due. `stop` tells the peer to stop sending.
//
//   auto pass = RecvStream(table, queue, id).read(/*ordered=*/true);
//   while (auto c = pass->next(65536)) {
//     if (!*c) break;                     // end of stream
//     consume(**c);
//   }
//   if (pass->finalize()) wake_driver();  // credit to announce
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/error_format.h"
#include "common/result.h"
#include "quic/core/control_frame_queue.h"
#include "quic/core/receive_assembler.h"
#include "quic/core/send_stream.h"
#include "quic/core/stream_id.h"
#include "quic/core/streams/stream_table.h"
#include "quic/core/varint.h"

namespace quic::core {

struct ReadStartError {
  enum class Kind : std::uint8_t { ClosedStream, IllegalOrderedRead };
  Kind kind = Kind::ClosedStream;
  // "closed stream", "ordered read after unordered read"
  std::string_view text() const;
  friend bool operator==(const ReadStartError&, const ReadStartError&) = default;
};

struct StreamReadError {
  enum class Kind : std::uint8_t { Blocked, Reset };
  Kind kind = Kind::Blocked;
  VarInt error_code;  // Reset: the peer's code
  // "blocked", "reset by peer: error 7"
  std::string text() const;
  friend bool operator==(const StreamReadError&, const StreamReadError&) = default;
};

class ReadSession {
 public:
  static common::Result<ReadSession, ReadStartError> begin(streams::StreamTable& table, ControlFrameQueue& queue,
                                                          StreamId id, bool ordered);
  ReadSession(ReadSession&& other) noexcept;
  ReadSession& operator=(ReadSession&&) = delete;
  ~ReadSession();

  // A chunk of at most `max_length` bytes, none at the end of the stream, or Blocked / Reset.
  common::Result<std::optional<ReceivedChunk>, StreamReadError> next(std::size_t max_length);
  // Ends the pass; whether a frame (MAX_DATA, MAX_STREAM_DATA, MAX_STREAMS) was queued.
  bool finalize();

 private:
  enum class State : std::uint8_t { Reading, ResetSeen, Ended, Finalized };
  ReadSession(streams::StreamTable& table, ControlFrameQueue& queue, StreamId id, bool ordered,
              streams::RecvHalf* half)
      : table_(&table), queue_(&queue), id_(id), ordered_(ordered), half_(half) {}

  streams::StreamTable* table_;
  ControlFrameQueue* queue_;
  StreamId id_;
  bool ordered_;
  streams::RecvHalf* half_;  // held while Reading
  std::uint64_t read_ = 0;
  State state_ = State::Reading;
  VarInt reset_code_;
};

class RecvStream {
 public:
  RecvStream(streams::StreamTable& table, ControlFrameQueue& queue, StreamId id)
      : table_(table), queue_(queue), id_(id) {}

  common::Result<ReadSession, ReadStartError> read(bool ordered) {
    return ReadSession::begin(table_, queue_, id_, ordered);
  }
  common::Result<void, ClosedStream> stop(VarInt error_code);

 private:
  streams::StreamTable& table_;
  ControlFrameQueue& queue_;
  StreamId id_;
};

}  // namespace quic::core

template <>
inline constexpr bool common::kFormatsAsText<quic::core::ReadStartError> = true;
template <>
inline constexpr bool common::kFormatsAsText<quic::core::StreamReadError> = true;
