// SendStream: the sending half of one QUIC stream, as a handle that names the stream on its
// connection (all state lives in the connection's record). A write copies the caller's bytes into
// the stream's send buffer (or hands an owned chunk over without a copy), waiting while flow
// control, the send window or stream pacing admission refuse more; before bytes enter the stream
// its pacing admission is released, and a write abandoned while it waits withdraws it again.
//
//   auto send = co_await connection.open_uni();
//   if (auto w = co_await send->write_all(payload); !w) log(w.error().text());
//   (void)send->finish();                     // dropping an unfinished handle finishes it too
//   auto code = co_await send->stopped();     // the peer's STOP_SENDING code, or none
//
// The awaitable operations refer to the handle: it must outlive them. A handle is used by one
// task at a time; the connection's driver and other handles run concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "quic/core/bytes.h"
#include "quic/core/stream_id.h"
#include "quic/core/streams/send_buffer.h"
#include "quic/runtime/connection/connection.h"
#include "quic/runtime/runtime/poll.h"
#include "quic/runtime/stream_errors.h"

namespace quic::runtime {

class SendStream {
 public:
  // Made by the open and accept operations of the connection handle.
  SendStream(Connection connection, core::StreamId stream, bool zero_rtt)
      : connection_(std::move(connection)), stream_(stream), zero_rtt_(zero_rtt) {}
  SendStream(SendStream&& other) noexcept;
  SendStream& operator=(SendStream&& other) noexcept;
  // Unless the connection has failed or its 0-RTT was rejected, finishes a stream that was
  // neither finished nor reset (or resets it with the peer's code when the peer stopped it).
  ~SendStream();

  core::StreamId id() const { return stream_; }
  bool zero_rtt() const { return zero_rtt_; }
  const Connection& connection() const { return connection_; }

  // One write step: takes what the stream accepts of `remaining` and advances it. Ready when all
  // is taken (at once, without the lock, when nothing is left) or the write failed; pending when
  // the stream refuses more (the waker is woken when it may take more).
  runtime::Poll<common::Result<void, WriteError>> poll_write(const runtime::Waker& waker,
                                                            std::span<const std::uint8_t>& remaining);
  // The same with an owned chunk, handed over without a copy; `remaining` keeps what is not taken.
  runtime::Poll<common::Result<void, WriteError>> poll_write_chunk(const runtime::Waker& waker, core::Bytes& remaining);
  // The same step without waiting, leaving nothing registered: pending when the stream refuses
  // more for now (what it took stays in the stream, `remaining` keeps the rest).
  runtime::Poll<common::Result<void, WriteError>> try_write(std::span<const std::uint8_t>& remaining);
  // try_write for a caller that finishes or resets the stream next, in the same turn: a write
  // taken whole leaves the connection as it is, and finish() hands the bytes and the stream's end
  // to the socket together. A write taken in part wakes the connection as try_write does.
  runtime::Poll<common::Result<void, WriteError>> try_write_before_finish(std::span<const std::uint8_t>& remaining);
  // Writes all of `data`. Bytes taken before a failure stay in the stream.
  boost::asio::awaitable<common::Result<void, WriteError>> write_all(std::span<const std::uint8_t> data);
  // Writes all of `chunk` (an empty one completes at once without touching the stream).
  boost::asio::awaitable<common::Result<void, WriteError>> write_chunk(core::Bytes chunk);

  // Ends the stream. A stream the peer stopped counts as finished. The connection's driver steps
  // here (connection::drive_now): what the stream holds goes to the socket in this call when the
  // connection may send now.
  common::Result<void, ClosedStream> finish();
  common::Result<void, ClosedStream> reset(std::uint64_t code);
  common::Result<void, ClosedStream> set_priority(std::int32_t priority);
  // Waits until the peer stops the stream (its code) or the stream is closed (finished and
  // acknowledged, or reset: no code). It holds its own connection handle and may outlive this one.
  boost::asio::awaitable<common::Result<std::optional<std::uint64_t>, StoppedError>> stopped() const;
  // One step of the same query, for a race with no coroutine of its own: the answer stopped()
  // would give, or pending with `waiter` registered (under the connection's lock, so a change
  // after the look notifies it). Nothing is registered when the answer is there.
  runtime::Poll<common::Result<std::optional<std::uint64_t>, StoppedError>> poll_stopped(
      std::optional<common::rt::Notify::Waiter>& waiter) const;
  common::Result<std::uint64_t, TransmissionSampleError> register_transmission_sample();

 private:
  runtime::WakeSignal& signal();
  void drop();

  Connection connection_;
  core::StreamId stream_;
  bool zero_rtt_ = false;
  std::optional<runtime::WakeSignal> signal_;  // made by the first write that may wait
};

namespace send_stream {

// Held by a running write: armed exactly while the write waits for room. Releasing an armed
// guard (the write was abandoned) removes the stream's blocked writer, withdraws its pacing
// admission and wakes the driver; a disarmed one does nothing.
class PendingWriteGuard {
 public:
  explicit PendingWriteGuard(const SendStream& stream) : stream_(&stream) {}
  PendingWriteGuard(const PendingWriteGuard&) = delete;
  PendingWriteGuard& operator=(const PendingWriteGuard&) = delete;
  ~PendingWriteGuard();
  void set_armed(bool armed) { armed_ = armed; }
  bool armed() const { return armed_; }

 private:
  const SendStream* stream_;
  bool armed_ = false;
};

// The locked write step: hands `source` to the stream until it is exhausted (ready, success), the
// stream refuses more (pending: the waker is the stream's blocked writer) or the write fails.
// `taken` grows by the bytes the stream took. A write taken whole wakes the driver unless
// `wake_when_whole` is false (the caller's finish or reset wakes it).
runtime::Poll<common::Result<void, WriteError>> execute_poll_write(ConnectionState& state, core::StreamId stream,
                                                                  bool zero_rtt, const runtime::Waker& waker,
                                                                  core::streams::ByteSource& source,
                                                                  std::size_t& taken, bool wake_when_whole = true);

// The locked step of the stopped query: the peer's code, no code (the stream is closed), the
// failure, or pending.
runtime::Poll<common::Result<std::optional<std::uint64_t>, StoppedError>> send_stopped(ConnectionState& state,
                                                                                      core::StreamId stream,
                                                                                      bool zero_rtt);

// Writes all of `data` as write_all does. The runtime has no cooperative budget to spend: the
// write suspends only while the stream refuses bytes.
boost::asio::awaitable<common::Result<void, WriteError>> write_with_context(SendStream& stream,
                                                                           std::span<const std::uint8_t> data);

}  // namespace send_stream

}  // namespace quic::runtime
