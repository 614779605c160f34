/*
 * Turns calls on a stream handle into locked steps on the connection's shared state. Writes meet
 * in execute_poll_write, which feeds a ByteSource to the core stream and, when refused, leaves the
 * caller's waker in blocked_writers. The awaitable writes repeat that step through run_write,
 * while the try_ variants run it once; both rely on PendingWriteGuard to withdraw a write left
 * waiting. Stopped queries go through send_stopped and otherwise wait on a Notify kept per stream,
 * which a successful reset takes out and notifies. Since the guard and the steps take state.mutex
 * themselves, they must run with it released.
 */
#include "quic/runtime/send_stream.h"

#include <mutex>
#include <utility>

#include "common/result.h"
#include "common/rt/block_pool.h"
#include "common/rt/notify.h"
#include "quic/core/varint.h"
#include "quic/runtime/connection/driver.h"

namespace quic::runtime {

namespace {

using Written = common::Result<void, WriteError>;

// A reset closes the stream for the stopped query: its waiters look again.
void notify_stopped(ConnectionState& state, core::StreamId stream) {
  // Called with state.mutex held. Taking the entry out of the map means a query that looks again
  // and still has to wait registers on a fresh Notify.
  if (auto notify = state.inner.stopped.take(stream)) (*notify)->notify_waiters();
}

// One awaited write: polls the locked step until it completes, with the guard armed while it
// waits, so that abandoning the write (a deadline, `||`, the task's end) withdraws it.
template <typename Step>
boost::asio::awaitable<Written> run_write(const SendStream& stream, runtime::WakeSignal& signal, Step step) {
  // Lives in the coroutine's frame, so destroying a suspended write runs its destructor just as a
  // normal return does.
  send_stream::PendingWriteGuard guard(stream);
  co_return co_await runtime::poll_with(signal, [&](const runtime::Waker& waker) {
    runtime::Poll<Written> result = step(waker);
    // Follows the latest step: pending arms it, and a later success or failure disarms it, because
    // execute_poll_write has by then removed the blocked writer itself.
    guard.set_armed(!result.has_value());
    return result;
  });
}

}  // namespace

// A handle moved from has no signal left: one made for it again would be a signal of its own.
SendStream::SendStream(SendStream&& other) noexcept
    : connection_(std::move(other.connection_)),
      stream_(other.stream_),
      zero_rtt_(other.zero_rtt_),
      signal_(std::exchange(other.signal_, std::nullopt)) {}

SendStream& SendStream::operator=(SendStream&& other) noexcept {
  if (this != &other) {
    // The old stream has to be finished while connection_ and stream_ still name it; after the
    // assignments below it could no longer be reached.
    drop();
    connection_ = std::move(other.connection_);
    stream_ = other.stream_;
    zero_rtt_ = other.zero_rtt_;
    signal_ = std::exchange(other.signal_, std::nullopt);
  }
  return *this;
}

SendStream::~SendStream() { drop(); }

void SendStream::drop() {
  // Without connection state there is no stream to finish and no mutex to lock.
  if (!connection_.has_state()) return;
  ConnectionState& state = connection_.state();
  {
    // The inner block releases the mutex before the caller destroys or overwrites connection_,
    // which may be what keeps the state, and the mutex in it, alive.
    std::lock_guard lock(state.mutex);
    auto& in = state.inner;
    (void)in.blocked_writers.erase(stream_);
    if (!in.error && !state.zero_rtt_rejected(zero_rtt_)) {
      auto send = in.core->send_stream(stream_);
      if (auto finished = send.finish()) {
        state.wake_driver();
      } else if (finished.error().kind == core::StreamFinishError::Kind::Stopped) {
        // The peer's own code is echoed in the reset. Only a reset that succeeds notifies the
        // waiters and wakes the driver; finish errors of another kind are ignored.
        if (send.reset(finished.error().error_code)) {
          notify_stopped(state, stream_);
          state.wake_driver();
        }
      }
    }
  }
  // The connection handle goes after this: the connection closes if it was the last one.
}

runtime::WakeSignal& SendStream::signal() {
  if (!signal_) signal_.emplace();
  return *signal_;
}

runtime::Poll<Written> SendStream::poll_write(const runtime::Waker& waker, std::span<const std::uint8_t>& remaining) {
  // An empty write succeeds without looking at the connection, so it doesn't report a lost
  // connection or a closed stream.
  if (remaining.empty()) return Written{};
  core::streams::ByteSource source(remaining);
  std::size_t taken = 0;
  auto result = send_stream::execute_poll_write(connection_.state(), stream_, zero_rtt_, waker, source, taken);
  // Done whatever the result, so that a repeated step never offers the same bytes twice: with 10
  // bytes left and 4 taken, the next poll starts at the remaining 6.
  remaining = remaining.subspan(taken);
  return result;
}

runtime::Poll<Written> SendStream::poll_write_chunk(const runtime::Waker& waker, core::Bytes& remaining) {
  if (remaining.empty()) return Written{};
  // A span of one element over the caller's chunk, which must stay unchanged while the source
  // refers to it; it is advanced only after the step returns.
  core::streams::ByteSource source(std::span<const core::Bytes>(&remaining, 1));
  std::size_t taken = 0;
  auto result = send_stream::execute_poll_write(connection_.state(), stream_, zero_rtt_, waker, source, taken);
  remaining.advance(taken);
  return result;
}

runtime::Poll<Written> SendStream::try_write(std::span<const std::uint8_t>& remaining) {
  // Armed when the step is left pending: its release withdraws the blocked writer it registered.
  send_stream::PendingWriteGuard guard(*this);
  // poll_write has released the mutex by the time the guard is destroyed, so the guard can lock it
  // again.
  runtime::Poll<Written> result = poll_write(signal().waker(), remaining);
  guard.set_armed(!result.has_value());
  return result;
}

runtime::Poll<Written> SendStream::try_write_before_finish(std::span<const std::uint8_t>& remaining) {
  if (remaining.empty()) return Written{};
  // As try_write; a pending step's guard wakes the driver for the part taken.
  send_stream::PendingWriteGuard guard(*this);
  core::streams::ByteSource source(remaining);
  std::size_t taken = 0;
  auto result = send_stream::execute_poll_write(connection_.state(), stream_, zero_rtt_, signal().waker(), source,
                                                taken, /*wake_when_whole=*/false);
  // With 8 bytes offered and 5 taken, `remaining` keeps 3 and the guard is armed; with all 8 taken
  // it stays disarmed and nobody is woken here.
  remaining = remaining.subspan(taken);
  guard.set_armed(!result.has_value());
  return result;
}

boost::asio::awaitable<Written> SendStream::write_all(std::span<const std::uint8_t> data) {
  if (data.empty()) co_return Written{};
  // The lambda refers to `data` in this coroutine's frame, so progress carries over from poll to
  // poll. The bytes behind the span stay the caller's and must live until the write completes.
  co_return co_await run_write(*this, signal(), [&](const runtime::Waker& waker) { return poll_write(waker, data); });
}

boost::asio::awaitable<Written> SendStream::write_chunk(core::Bytes chunk) {
  if (chunk.empty()) co_return Written{};
  // The frame owns `chunk`, so unlike write_all the caller need not keep the bytes alive.
  co_return co_await run_write(*this, signal(),
                               [&](const runtime::Waker& waker) { return poll_write_chunk(waker, chunk); });
}

// A stopped stream is reported as success but not reset here; that is left to reset() or to
// drop().
common::Result<void, ClosedStream> SendStream::finish() {
  ConnectionState& state = connection_.state();
  std::unique_lock lock(state.mutex);
  auto finished = state.inner.core->send_stream(stream_).finish();
  if (finished) {
    (void)state.inner.blocked_writers.erase(stream_);
    // Takes the held lock by reference, hence the unique_lock instead of a lock_guard.
    connection::drive_now(state, lock);
    return {};
  }
  // The peer stopped the stream: it is as good as finished (its code stays with the stopped query).
  if (finished.error().kind == core::StreamFinishError::Kind::Stopped) return {};
  return std::unexpected(ClosedStream{});
}

common::Result<void, ClosedStream> SendStream::reset(std::uint64_t code) {
  ConnectionState& state = connection_.state();
  std::lock_guard lock(state.mutex);
  // After a 0-RTT rejection the reset succeeds without touching the core stream.
  if (state.zero_rtt_rejected(zero_rtt_)) return {};
  // A refused reset returns before the steps below, leaving the blocked writer and the stopped
  // waiters in place.
  if (!state.inner.core->send_stream(stream_).reset(core::VarInt::from_u64_checked(code)))
    return std::unexpected(ClosedStream{});
  (void)state.inner.blocked_writers.erase(stream_);
  // Comes after the core reset and under the same lock, so a woken query that looks again finds
  // the stream already reset and answers with no code.
  notify_stopped(state, stream_);
  state.wake_driver();
  return {};
}

common::Result<void, ClosedStream> SendStream::set_priority(std::int32_t priority) {
  ConnectionState& state = connection_.state();
  std::lock_guard lock(state.mutex);
  // Doesn't wake the driver itself.
  return state.inner.core->send_stream(stream_).set_priority(priority);
}

common::Result<std::uint64_t, TransmissionSampleError> SendStream::register_transmission_sample() {
  ConnectionState& state = connection_.state();
  std::lock_guard lock(state.mutex);
  if (state.zero_rtt_rejected(zero_rtt_))
    return std::unexpected(TransmissionSampleError{TransmissionSampleError::Kind::ZeroRttRejected});
  auto generation = state.inner.core->register_transmission_sample(stream_, state.inner.runtime->now());
  if (!generation) return std::unexpected(TransmissionSampleError::from(generation.error()));
  return *generation;
}

namespace {

using StoppedAnswer = common::Result<std::optional<std::uint64_t>, StoppedError>;

// The answer, or pending with `waiter` registered while the lock is held: a notification after
// its release is kept.
runtime::Poll<StoppedAnswer> poll_stopped_of(ConnectionState& state, core::StreamId stream, bool zero_rtt,
                                             std::optional<common::rt::Notify::Waiter>& waiter) {
  std::lock_guard lock(state.mutex);
  if (auto answer = send_stream::send_stopped(state, stream, zero_rtt)) return answer;
  auto [entry, inserted] = state.inner.stopped.try_emplace(stream, nullptr);
  // A null entry was just inserted. Later queries on the same stream find the existing Notify and
  // share it.
  if (!*entry) *entry = std::allocate_shared<common::rt::Notify>(common::rt::PoolAllocator<common::rt::Notify>());
  waiter.emplace((*entry)->waiter());
  return runtime::kPending;
}

boost::asio::awaitable<StoppedAnswer> stopped_query(Connection connection, core::StreamId stream, bool zero_rtt) {
  for (;;) {
    std::optional<common::rt::Notify::Waiter> waiter;
    if (auto answer = poll_stopped_of(connection.state(), stream, zero_rtt, waiter)) co_return std::move(*answer);
    // A wake-up carries no answer, only a reason to look again, so the loop asks anew with a new
    // waiter.
    co_await waiter->wait();
  }
}

}  // namespace

boost::asio::awaitable<common::Result<std::optional<std::uint64_t>, StoppedError>> SendStream::stopped() const {
  // Not a coroutine itself: the connection handle and the ids are copied into stopped_query's
  // frame during this call, so nothing refers to `this` afterwards.
  return stopped_query(connection_, stream_, zero_rtt_);
}

runtime::Poll<common::Result<std::optional<std::uint64_t>, StoppedError>> SendStream::poll_stopped(
    std::optional<common::rt::Notify::Waiter>& waiter) const {
  return poll_stopped_of(connection_.state(), stream_, zero_rtt_, waiter);
}

namespace send_stream {

PendingWriteGuard::~PendingWriteGuard() {
  // Reads the handle through a plain pointer, so the SendStream must outlive the guard.
  if (!armed_ || !stream_->connection().has_state()) return;
  ConnectionState& state = stream_->connection().state();
  std::lock_guard lock(state.mutex);
  state.drop_pending_write(stream_->id());
}

runtime::Poll<Written> execute_poll_write(ConnectionState& state, core::StreamId stream, bool zero_rtt,
                                          const runtime::Waker& waker, core::streams::ByteSource& source,
                                          std::size_t& taken, bool wake_when_whole) {
  std::lock_guard lock(state.mutex);
  auto& in = state.inner;
  // An earlier poll of this write may have left its waker.
  (void)in.blocked_writers.erase(stream);
  // Both failure checks come after the erase above, so a failed write leaves no waker behind, and
  // before the admission is released.
  if (state.zero_rtt_rejected(zero_rtt)) return Written(std::unexpected(WriteError::of(WriteError::Kind::ZeroRttRejected)));
  if (in.error) return Written(std::unexpected(WriteError::connection_lost(*in.error)));
  state.release_stream_admission(stream);
  auto send = in.core->send_stream(stream);
  bool progress = false;
  // With 100 bytes offered and 60 accepted, the first turn sets `taken` to 60; the second gets
  // nothing, stores the waker and returns pending.
  while (!source.exhausted()) {
    auto written = send.write_chunks(source);
    if (written && written->bytes > 0) {
      taken += written->bytes;
      progress = true;
      continue;
    }
    // Success with zero bytes counts as Blocked; otherwise the loop would spin on a full stream.
    // The error is read only when there is one.
    switch (written ? core::StreamWriteError::Kind::Blocked : written.error().kind) {
      case core::StreamWriteError::Kind::Blocked:
        (void)in.blocked_writers.try_emplace(stream, waker);
        // The driver is woken only if this step added bytes; a step refused outright gives it
        // nothing new to send.
        if (progress) state.wake_driver();
        return runtime::kPending;
      case core::StreamWriteError::Kind::Stopped:
        return Written(std::unexpected(WriteError::stopped(written.error().error_code.value())));
      case core::StreamWriteError::Kind::ClosedStream:
        return Written(std::unexpected(WriteError::of(WriteError::Kind::ClosedStream)));
    }
  }
  (void)in.blocked_writers.erase(stream);
  if (wake_when_whole) state.wake_driver();
  return Written{};
}

runtime::Poll<common::Result<std::optional<std::uint64_t>, StoppedError>> send_stopped(ConnectionState& state,
                                                                                      core::StreamId stream,
                                                                                      bool zero_rtt) {
  using Answer = common::Result<std::optional<std::uint64_t>, StoppedError>;
  if (state.zero_rtt_rejected(zero_rtt)) return Answer(std::unexpected(StoppedError{StoppedError::Kind::ZeroRttRejected, {}}));
  // Two levels of optional: an empty outer one means the stream is gone, an empty inner one that
  // it exists but has not been stopped, and a full inner one holds the peer's code.
  auto reason = state.inner.core->send_stream(stream).stop_reason();
  if (!reason) return Answer(std::nullopt);  // finished and acknowledged, or reset and released
  if (*reason) return Answer(std::optional<std::uint64_t>((*reason)->value()));
  // A reset stream is closed from the moment of the reset: no stop code will come.
  if (const auto* half = state.inner.core->streams.find_send_half(stream);
      half && half->phase == core::streams::SendPhase::ResetSent)
    return Answer(std::nullopt);
  // Checked last, so a stop code or a reset already known is still answered after the connection
  // is lost.
  if (state.inner.error) return Answer(std::unexpected(StoppedError{StoppedError::Kind::ConnectionLost, *state.inner.error}));
  return runtime::kPending;
}

boost::asio::awaitable<Written> write_with_context(SendStream& stream, std::span<const std::uint8_t> data) {
  co_return co_await stream.write_all(data);
}

}  // namespace send_stream

}  // namespace quic::runtime
