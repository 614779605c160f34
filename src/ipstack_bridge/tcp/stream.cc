/*
 * Passes bytes between a stream's holder and the runner through two staging rings in a shared
 * control block, under that block's lock. A waiting operation takes a waiter, checks the state
 * under the lock, and suspends only after unlocking; then it checks again from the start.
 * Operations that free room, stage bytes or ask for a close notify the runner once the lock is
 * gone. The holder can copy through read and write, work in place with staged/consume and
 * room/commit, or share descriptors that are read into and written from the rings directly.
 * Closing only requests a state; shutdown and ended wait until the send half is Closed.
 */
#include "ipstack_bridge/tcp/stream.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

namespace ipstack_bridge::tcp {

// Receives straight into the free space of the send ring. Takes no lock, so the caller must hold
// the control's. The first end is remembered and reported again without another system call until
// a new source is shared.
SourceRead TcpStreamControl::read_send_source() {
  if (send_source < 0 || send_half != TcpHalfState::Normal) return SourceRead::Off;
  if (send_source_end != 0) return SourceRead::Ended;
  auto& ring = send_staging;
  // Waits for a worthwhile amount of room, or for an empty ring when its capacity is below
  // kSourceReadRoom. The inner max keeps the upper bound of clamp at 1 or more, as clamp requires.
  // At least one free byte is also needed below: a zero-length receive can return 0, which would
  // be taken for the end.
  if (ring.window() < std::clamp<std::size_t>(kSourceReadRoom, 1, std::max<std::size_t>(ring.capacity(), 1))) {
    return SourceRead::NoRoom;
  }
  const auto runs = ring.free_runs();
  iovec iov[2];
  msghdr message{};
  message.msg_iov = iov;
  for (const auto& run : runs) {
    if (run.empty()) continue;
    iov[message.msg_iovlen].iov_base = run.data();
    iov[message.msg_iovlen].iov_len = run.size();
    ++message.msg_iovlen;
  }
  for (;;) {
    const ssize_t got = ::recvmsg(send_source, &message, MSG_DONTWAIT);
    if (got > 0) {
      // The bytes already lie in the free runs; this only adds them to the ring's contents. With
      // runs of 300 and 700, a receive of 500 fills the first and puts 200 in the second.
      ring.enqueue_unallocated(static_cast<std::size_t>(got));
      send_source_empty = false;
      return SourceRead::Staged;
    }
    if (got == 0) {
      // −1 marks an orderly end, distinct from 0 (not ended) and from a positive errno.
      send_source_end = -1;
      send_source_empty = false;
      return SourceRead::Ended;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      send_source_empty = true;
      return SourceRead::WouldBlock;
    }
    send_source_end = error;
    send_source_empty = false;
    return SourceRead::Ended;
  }
}

// Saves a system call while the source is known to be empty. In this file the flag is cleared by a
// direct read_send_source that gets bytes or an end, or by sharing a source, so the holder has to
// read again once the descriptor is readable. The other conditions let Off and Ended still come
// from the full check.
SourceRead TcpStreamControl::runner_read_send_source() {
  if (send_source_empty && send_source >= 0 && send_half == TcpHalfState::Normal && send_source_end == 0) {
    return SourceRead::WouldBlock;
  }
  return read_send_source();
}

SinkWrite TcpStreamControl::write_receive_sink() {
  auto& ring = receive_staging;
  const auto first = ring.get_allocated(0, ring.len());
  const auto second = ring.get_allocated(first.size(), ring.len());
  std::size_t sent = 0;
  const SinkWrite wrote = write_to_receive_sink(first, second, sent);
  // Only what the socket took leaves the ring: of 1,000 bytes staged as 600 and 400, a send of 700
  // leaves the last 300 at the front for the next call.
  if (wrote == SinkWrite::Sent) ring.dequeue_allocated(sent);
  return wrote;
}

// Sends two runs as one message and leaves removing them to the caller, so they need not come from
// the ring. `sent` is nonzero only with Sent. An ended sink reports Ended even when there is
// nothing to send.
SinkWrite TcpStreamControl::write_to_receive_sink(std::span<const std::uint8_t> first,
                                                  std::span<const std::uint8_t> second, std::size_t& sent) {
  sent = 0;
  if (receive_sink < 0) return SinkWrite::Off;
  if (receive_sink_end != 0) return SinkWrite::Ended;
  if (first.empty() && second.empty()) return SinkWrite::Empty;
  iovec iov[2];
  msghdr message{};
  message.msg_iov = iov;
  for (const auto& run : {first, second}) {
    if (run.empty()) continue;
    iov[message.msg_iovlen].iov_base = const_cast<std::uint8_t*>(run.data());
    iov[message.msg_iovlen].iov_len = run.size();
    ++message.msg_iovlen;
  }
  for (;;) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that could kill the
    // process.
    const ssize_t wrote = ::sendmsg(receive_sink, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (wrote > 0) {
      sent = static_cast<std::size_t>(wrote);
      return SinkWrite::Sent;
    }
    // A result of 0 leaves no errno, so EIO stands in and the recorded end is never 0, which would
    // mean not ended.
    const int error = wrote < 0 ? errno : EIO;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) return SinkWrite::WouldBlock;
    receive_sink_end = error;
    return SinkWrite::Ended;
  }
}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    // The stream held so far is closed before it is replaced; the self-assignment test keeps a
    // stream from closing itself here.
    release();
    remote_ = other.remote_;
    local_ = other.local_;
    runner_ = std::move(other.runner_);
    control_ = std::move(other.control_);
  }
  return *this;
}

boost::asio::awaitable<std::size_t> TcpStream::read(std::span<std::uint8_t> out) {
  // Local references keep the control block and the notifier alive while this coroutine is
  // suspended, even if the stream object is moved from or released.
  auto control = control_;
  auto runner = runner_;
  if (!control || out.empty()) co_return 0;
  for (;;) {
    // Taken before the check, so a change between unlocking and waiting is not missed.
    auto waiter = control->receive_waiter.waiter();
    std::size_t copied = 0;
    bool finished = false;
    {
      std::lock_guard lock(*control);
      copied = control->receive_staging.dequeue_slice(out);
      // Closed counts as the end only once the ring is empty, so bytes staged before the close are
      // still delivered.
      finished = copied == 0 && control->receive_half == TcpHalfState::Closed;
    }
    if (copied > 0) {
      runner->notify_one();
      co_return copied;
    }
    if (finished) co_return 0;
    co_await waiter.wait();
  }
}

// Returns as soon as some bytes fit: 1,000 offered with 300 free gives 300, and the caller offers
// the rest again. Empty data returns 0 without waiting, but still gives EPIPE once the send half
// has left Normal.
boost::asio::awaitable<common::Result<std::size_t, common::IoError>> TcpStream::write(
    std::span<const std::uint8_t> data) {
  auto control = control_;
  auto runner = runner_;
  if (!control) co_return std::unexpected(common::IoError(EPIPE, "broken pipe"));
  for (;;) {
    auto waiter = control->send_waiter.waiter();
    std::size_t taken = 0;
    bool broken = false;
    bool full = false;
    {
      std::lock_guard lock(*control);
      if (control->send_half != TcpHalfState::Normal) {
        broken = true;
      } else if (!data.empty()) {
        full = control->send_staging.is_full();
        if (!full) taken = control->send_staging.enqueue_slice(data);
      }
    }
    if (broken) co_return std::unexpected(common::IoError(EPIPE, "broken pipe"));
    if (!full) {
      if (taken > 0) runner->notify_one();
      co_return taken;
    }
    co_await waiter.wait();
  }
}

// Lends the staged bytes in place, without removing them; two empty runs mean the end of the
// stream. The second run is filled when the contents wrap around the end of the ring.
boost::asio::awaitable<std::array<std::span<const std::uint8_t>, 2>> TcpStream::staged() {
  auto control = control_;
  if (!control) co_return std::array<std::span<const std::uint8_t>, 2>{};
  for (;;) {
    auto waiter = control->receive_waiter.waiter();
    {
      std::lock_guard lock(*control);
      auto& ring = control->receive_staging;
      if (!ring.is_empty()) {
        // The runner only appends to a ring that is not empty, beyond these runs: they stay put
        // until consume() after the lock is gone.
        auto first = ring.get_allocated(0, ring.len());
        co_return std::array{first, ring.get_allocated(first.size(), ring.len())};
      }
      if (control->receive_half == TcpHalfState::Closed) co_return std::array<std::span<const std::uint8_t>, 2>{};
    }
    co_await waiter.wait();
  }
}

void TcpStream::consume(std::size_t n) {
  if (!control_ || n == 0) return;
  {
    std::lock_guard lock(*control_);
    control_->receive_staging.dequeue_allocated(n);
  }
  runner_->notify_one();
}

boost::asio::awaitable<common::Result<std::array<std::span<std::uint8_t>, 2>, common::IoError>> TcpStream::room(
    std::size_t at_least) {
  auto control = control_;
  if (!control) co_return std::unexpected(common::IoError(EPIPE, "broken pipe"));
  for (;;) {
    auto waiter = control->send_waiter.waiter();
    {
      std::lock_guard lock(*control);
      if (control->send_half != TcpHalfState::Normal) co_return std::unexpected(common::IoError(EPIPE, "broken pipe"));
      // The runner only takes bytes from the front: the free runs stay put until commit().
      auto& ring = control->send_staging;
      // With a capacity of 4,096, asking for 0 waits for 1 byte and asking for 10,000 waits for an
      // empty ring, rather than forever. The room is the sum of both runs, so the first may be
      // shorter than asked.
      if (ring.window() >= std::clamp<std::size_t>(at_least, 1, std::max<std::size_t>(ring.capacity(), 1))) {
        co_return ring.free_runs();
      }
    }
    co_await waiter.wait();
  }
}

common::Result<void, common::IoError> TcpStream::commit(std::size_t n) {
  if (!control_) return std::unexpected(common::IoError(EPIPE, "broken pipe"));
  if (n == 0) return {};
  {
    std::lock_guard lock(*control_);
    // Checked again because the lock was free since room(): if the half closed meanwhile, the
    // bytes written there are not queued.
    if (control_->send_half != TcpHalfState::Normal) return std::unexpected(common::IoError(EPIPE, "broken pipe"));
    control_->send_staging.enqueue_unallocated(n);
  }
  runner_->notify_one();
  return {};
}

// Stores the bare number, without duplicating or closing it, so the descriptor must stay open
// while shared. A negative value turns the source off.
void TcpStream::share_send_source(int fd) {
  if (!control_) return;
  std::lock_guard lock(*control_);
  control_->send_source = fd;
  control_->send_source_end = 0;
  control_->send_source_empty = false;
}

SourceRead TcpStream::read_send_source() {
  if (!control_) return SourceRead::Off;
  SourceRead read;
  {
    std::lock_guard lock(*control_);
    read = control_->read_send_source();
  }
  if (read == SourceRead::Staged) runner_->notify_one();
  return read;
}

int TcpStream::send_source_end() const {
  if (!control_) return 0;
  std::lock_guard lock(*control_);
  return control_->send_source_end;
}

void TcpStream::share_receive_sink(int fd) {
  if (!control_) return;
  std::lock_guard lock(*control_);
  control_->receive_sink = fd;
  control_->receive_sink_end = 0;
}

SinkWrite TcpStream::write_receive_sink() {
  if (!control_) return SinkWrite::Off;
  SinkWrite wrote;
  {
    std::lock_guard lock(*control_);
    wrote = control_->write_receive_sink();
  }
  if (wrote == SinkWrite::Sent) runner_->notify_one();
  return wrote;
}

int TcpStream::receive_sink_end() const {
  if (!control_) return 0;
  std::lock_guard lock(*control_);
  return control_->receive_sink_end;
}

boost::asio::awaitable<void> TcpStream::shutdown() {
  auto control = control_;
  auto runner = runner_;
  if (!control) co_return;
  for (;;) {
    auto waiter = control->send_waiter.waiter();
    {
      std::lock_guard lock(*control);
      // Normal becomes Close once; a later round or a second caller only waits, and an Abort
      // already requested is left alone.
      if (control->send_half == TcpHalfState::Closed) co_return;
      if (control->send_half == TcpHalfState::Normal) control->send_half = TcpHalfState::Close;
    }
    runner->notify_one();
    co_await waiter.wait();
  }
}

boost::asio::awaitable<void> TcpStream::ended() {
  auto control = control_;
  if (!control) co_return;
  for (;;) {
    auto waiter = control->send_waiter.waiter();
    {
      std::lock_guard lock(*control);
      // The runner finishes the send half only with the connection.
      if (control->send_half == TcpHalfState::Closed) co_return;
    }
    co_await waiter.wait();
  }
}

void TcpStream::release() {
  // Emptying the members first makes a second release do nothing. Only Normal halves change, so an
  // earlier Abort survives.
  auto control = std::move(control_);
  auto runner = std::move(runner_);
  if (!control) return;
  {
    std::lock_guard lock(*control);
    if (control->send_half == TcpHalfState::Normal) control->send_half = TcpHalfState::Close;
    if (control->receive_half == TcpHalfState::Normal) control->receive_half = TcpHalfState::Close;
  }
  if (runner) runner->notify_one();
}

void close_stream(TcpStream stream) {
  if (stream.control_) {
    std::lock_guard lock(*stream.control_);
    // Set before release(), which would otherwise turn Normal into Close; it also overrides a
    // Close from an earlier shutdown. The lock's scope ends first because release() takes the same
    // lock, and its notification tells the runner of the abort.
    if (stream.control_->send_half != TcpHalfState::Closed) stream.control_->send_half = TcpHalfState::Abort;
  }
  stream.release();
}

boost::asio::awaitable<std::optional<TcpStream>> TcpListener::next() {
  auto item = co_await queue_.receive();
  if (!item) co_return std::nullopt;
  co_return TcpStream(item->source, item->destination, std::move(item->stream_notify), std::move(item->control));
}

}  // namespace ipstack_bridge::tcp
