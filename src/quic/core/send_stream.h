// SendStream: the connection's send view of one stream, as the stream handles use it under the
// connection's lock: write, finish, reset, priority and the peer's stop request. Writes take as
// much as the stream credit, the connection credit, the send window and (with stream pacing
// admission) the pacing budget allow; a refused writer is told `Blocked` and woken later by a
// Writable notice or the blocked-writer index.
//
//   SendStream s(table, queue, id, connection.is_closing());
//   auto n = s.write(bytes);                 // bytes taken, or Blocked / Stopped / ClosedStream
//   if (!n && n.error().kind == StreamWriteError::Kind::Blocked) wait_for_writable();
//   (void)s.finish();
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error_format.h"
#include "common/result.h"
#include "quic/core/control_frame_queue.h"
#include "quic/core/stream_id.h"
#include "quic/core/streams/send_buffer.h"
#include "quic/core/streams/stream_table.h"
#include "quic/core/varint.h"

namespace quic::core {

// The stream is finished, reset or unknown.
struct ClosedStream {
  std::string_view text() const { return "closed stream"; }
  friend bool operator==(ClosedStream, ClosedStream) = default;
};

struct Written {
  std::size_t bytes = 0;   // bytes accepted
  std::size_t chunks = 0;  // source chunks fully consumed
  friend bool operator==(const Written&, const Written&) = default;
};

struct StreamWriteError {
  enum class Kind : std::uint8_t { Blocked, Stopped, ClosedStream };
  Kind kind = Kind::Blocked;
  VarInt error_code;  // Stopped: the peer's STOP_SENDING code
  static StreamWriteError blocked() { return {Kind::Blocked, {}}; }
  static StreamWriteError stopped(VarInt code) { return {Kind::Stopped, code}; }
  static StreamWriteError closed_stream() { return {Kind::ClosedStream, {}}; }
  // "blocked", "sending stopped by peer: error 7", "closed stream"
  std::string text() const;
  friend bool operator==(const StreamWriteError&, const StreamWriteError&) = default;
};

struct StreamFinishError {
  enum class Kind : std::uint8_t { Stopped, ClosedStream };
  Kind kind = Kind::ClosedStream;
  VarInt error_code;
  // "sending stopped by peer: error 7", "closed stream"
  std::string text() const;
  friend bool operator==(const StreamFinishError&, const StreamFinishError&) = default;
};

class SendStream {
 public:
  // `connection_closing`: the connection is closed or draining; writes then end with Blocked.
  SendStream(streams::StreamTable& table, ControlFrameQueue& queue, StreamId id, bool connection_closing)
      : table_(table), queue_(queue), id_(id), closing_(connection_closing) {}

  common::Result<Written, StreamWriteError> write_chunks(streams::ByteSource& source);
  common::Result<std::size_t, StreamWriteError> write(std::span<const std::uint8_t> data);
  common::Result<void, StreamFinishError> finish();
  common::Result<void, ClosedStream> reset(VarInt error_code);
  common::Result<void, ClosedStream> set_priority(std::int32_t priority);
  common::Result<std::optional<VarInt>, ClosedStream> stop_reason() const;

 private:
  streams::StreamTable& table_;
  ControlFrameQueue& queue_;
  StreamId id_;
  bool closing_;
};

}  // namespace quic::core

template <>
inline constexpr bool common::kFormatsAsText<quic::core::ClosedStream> = true;
template <>
inline constexpr bool common::kFormatsAsText<quic::core::StreamWriteError> = true;
template <>
inline constexpr bool common::kFormatsAsText<quic::core::StreamFinishError> = true;
