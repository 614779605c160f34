// The byte stream of one accepted TCP connection as the gateway sees it, and the accept side of a
// stack. A stream never touches the TCP socket: it reads and writes two staging rings and two
// half states in a TcpStreamControl it shares with the stack's runner, and signals the runner's
// stream notification after every change; the runner moves the bytes between the rings and the
// socket and turns the half states into FIN, RST and end of stream.
//
//   while (auto stream = co_await listener.next()) {
//     auto n = co_await stream->read(buffer);        // 0: end of stream
//     auto w = co_await stream->write(bytes);        // EPIPE once the send half is finished
//     co_await stream->shutdown();                   // completes when the connection has closed
//     co_await stream->ended();                      // or just waits for that
//   }                                                // dropping a stream closes it (unsent bytes go first)
//   close_stream(std::move(stream));                 // or resets it
//
// The control also holds the connection's admission resources (its socket-lifetime permit and its
// pool socket), so they return only when both the stream and the runner have let go.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "common/io_error.h"
#include "common/result.h"
#include "common/rt/channel.h"
#include "common/rt/notify.h"
#include "common/rt/semaphore.h"
#include "ipstack/storage/ring_buffer.h"
#include "ipstack/wire/address.h"
#include "ipstack_bridge/tcp/socket_pool.h"

namespace ipstack_bridge::tcp {

enum class TcpHalfState : std::uint8_t {
  Normal = 0,   // open
  Abort = 1,    // the stream asked for a reset (send half only)
  Close = 2,    // the stream asked for an orderly close
  Closing = 3,  // the runner closed the socket's sending side; the FIN is on its way
  Closed = 4,   // finished (set by the runner, or when the runner is gone)
};

// What one read of a stream's host socket into its send staging did
// (TcpStreamControl::read_send_source).
enum class SourceRead : std::uint8_t {
  Staged,      // bytes staged
  NoRoom,      // less free room than a read is worth
  WouldBlock,  // the socket holds nothing now
  Ended,       // the socket's end of stream or an error, kept in send_source_end
  Off,         // no source shared, or the send half is no longer Normal
};

// What one write of a stream's receive staging to its host socket did
// (TcpStreamControl::write_receive_sink).
enum class SinkWrite : std::uint8_t {
  Sent,        // bytes went out and left the staging
  Empty,       // nothing staged
  WouldBlock,  // the socket has no room now
  Ended,       // an error, kept in receive_sink_end
  Off,         // no sink shared
};

// What a stream shares with the runner. Every field but the lock is touched only under the lock,
// which either side holds for one operation and never across a wait.
class TcpStreamControl {
 public:
  TcpStreamControl(std::size_t send_staging_bytes, std::size_t receive_staging_bytes,
                   common::rt::Semaphore::Permit permit, std::optional<socket_pool::TcpPoolReservation> reservation)
      : send_staging(send_staging_bytes),
        receive_staging(receive_staging_bytes),
        permit_(std::move(permit)),
        reservation_(std::move(reservation)) {}
  TcpStreamControl(const TcpStreamControl&) = delete;
  TcpStreamControl& operator=(const TcpStreamControl&) = delete;

  // A one-byte test-and-set lock with a processor pause while it is held elsewhere.
  void lock() {
    while (locked_.exchange(true, std::memory_order_acquire)) {
      while (locked_.load(std::memory_order_relaxed)) __builtin_ia32_pause();
    }
  }
  void unlock() { locked_.store(false, std::memory_order_release); }

  ipstack::storage::RingBuffer send_staging;
  ipstack::storage::RingBuffer receive_staging;
  TcpHalfState receive_half = TcpHalfState::Normal;
  TcpHalfState send_half = TcpHalfState::Normal;
  // The waiters of each direction: a stream registers before it checks, the runner wakes them.
  common::rt::Notify send_waiter;
  common::rt::Notify receive_waiter;
  // The host socket whose bytes feed the send staging while the host copy runs (host_socket.h),
  // else -1. The runner reads it as well, into the room its grants leave, so that the passes it
  // runs in a row each find a grant's worth staged and the segments of several grants leave in
  // one burst, instead of a hand-off to the copy's task and back per ring's worth. Either side
  // reads it only under the lock, one read at a time, which keeps the bytes in order.
  int send_source = -1;
  // How a read ended the source: 0 while open, -1 at its end of stream, else the error number.
  int send_source_end = 0;
  // The smallest free room a read of the source fills (all of a smaller ring): a read into a
  // sliver of room would be a system call for a few bytes.
  static constexpr std::size_t kSourceReadRoom = 16'384;
  // Under the lock: one read of the source into the staging's free room, without waiting; an end
  // it meets is kept in send_source_end.
  SourceRead read_send_source();
  // Whether the last read of the source found it empty (set by a would-block read, cleared by a
  // read that staged bytes or met the end, and when a source is shared).
  bool send_source_empty = false;
  // The runner's read: as read_send_source, but while the source was last found empty it answers
  // WouldBlock without a system call. Only the copy reads such a source again, after its
  // readiness wait says bytes came: the runner reads in every pass of a chain, and a read of each
  // quiet connection beside a busy one would be a failed system call a pass each.
  SourceRead runner_read_send_source();
  // The host socket that the receive staging drains into while the host copy runs
  // (host_socket.h), else -1. The runner writes it as well, as it moves bytes out of the TCP
  // socket, so that a segment larger than the staging passes in one walk instead of a hand-off to
  // the copy's task and back per ring's worth. Either side writes it only under the lock, one
  // write at a time, which keeps the bytes in order.
  int receive_sink = -1;
  // The error number a write of the sink ended with; 0 while none.
  int receive_sink_end = 0;
  // Under the lock: one write of all that is staged to the sink, without waiting, and removes
  // what went out.
  SinkWrite write_receive_sink();
  // Under the lock: one write of `first` then `second` to the sink, without waiting; `sent` is
  // what went out. For bytes that precede none staged (the staging empty), which the caller
  // removes from where they lie: the runner writes a TCP socket's received bytes from its buffer
  // so, and stages only what the sink has no room for.
  SinkWrite write_to_receive_sink(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second,
                                  std::size_t& sent);

 private:
  std::atomic<bool> locked_{false};
  common::rt::Semaphore::Permit permit_;
  std::optional<socket_pool::TcpPoolReservation> reservation_;
};

class TcpStream {
 public:
  TcpStream(ipstack::wire::IpEndpoint remote, ipstack::wire::IpEndpoint local,
            std::shared_ptr<common::rt::Notify> runner, std::shared_ptr<TcpStreamControl> control)
      : remote_(remote), local_(local), runner_(std::move(runner)), control_(std::move(control)) {}
  TcpStream(TcpStream&&) noexcept = default;
  TcpStream& operator=(TcpStream&& other) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;
  // Release: each half still Normal becomes Close; bytes already staged are delivered before the
  // FIN.
  ~TcpStream() { release(); }

  // The device side (the SYN's source) and the address the device connected to.
  const ipstack::wire::IpEndpoint& remote() const { return remote_; }
  const ipstack::wire::IpEndpoint& local() const { return local_; }

  // The staged bytes that fit, at least one; 0 at end of stream. Waits while nothing is staged.
  boost::asio::awaitable<std::size_t> read(std::span<std::uint8_t> out);
  // The bytes that fit into the send staging ring, at least one unless `data` is empty; waits
  // while it is full. EPIPE once the send half is not Normal.
  boost::asio::awaitable<common::Result<std::size_t, common::IoError>> write(std::span<const std::uint8_t> data);
  // The same two directions in place, for a caller that hands the bytes on without a buffer of
  // its own (host_socket.h): no copy between the staging rings and the caller.
  //
  // The received bytes staged so far, in stream order in at most two runs (the second only where
  // the ring wraps), at least one byte; none at end of stream. Waits while nothing is staged. The
  // runs stay valid and unchanged until consume(): only the stream removes received bytes, and
  // the runner too while a receive sink is shared (share_receive_sink), whose copy therefore
  // takes staged() only as a wait. One reader at a time, this or read().
  boost::asio::awaitable<std::array<std::span<const std::uint8_t>, 2>> staged();
  // Removes the first `n` of the bytes staged() showed.
  void consume(std::size_t n);
  // The free room of the send staging ring in at most two runs, at least `at_least` bytes (or the
  // whole ring, if smaller); waits while there is less. EPIPE once the send half is not Normal.
  // The caller fills a prefix of the runs and commits it; one writer at a time, this or write().
  boost::asio::awaitable<common::Result<std::array<std::span<std::uint8_t>, 2>, common::IoError>> room(
      std::size_t at_least = 1);
  // Stages the first `n` bytes written into room()'s runs. EPIPE, and nothing staged, when the send
  // half is no longer Normal.
  common::Result<void, common::IoError> commit(std::size_t n);
  // Asks for an orderly close and waits until the connection has closed.
  boost::asio::awaitable<void> shutdown();
  // Waits until the connection is over (closed, reset, timed out or given up): nothing more
  // goes to the device nor comes from it. Asks for nothing.
  boost::asio::awaitable<void> ended();
  // Nothing is held outside the staging rings.
  void flush() {}
  // The host side of write() in place: shares `fd`, a connected host socket, as the send
  // staging's source (TcpStreamControl::send_source) until it is shared again with -1, and reads
  // it once into the staging, waking the runner when bytes were staged. Off once the send half
  // is no longer Normal.
  void share_send_source(int fd);
  SourceRead read_send_source();
  // How the shared source ended (TcpStreamControl::send_source_end).
  int send_source_end() const;
  // The host side of read() in place: shares `fd`, a connected host socket, as the receive
  // staging's sink (TcpStreamControl::receive_sink) until it is shared again with -1, and writes
  // it once with all that is staged, waking the runner when bytes left.
  void share_receive_sink(int fd);
  SinkWrite write_receive_sink();
  // The error a write of the shared sink ended with (TcpStreamControl::receive_sink_end).
  int receive_sink_end() const;

  const std::shared_ptr<TcpStreamControl>& control() const { return control_; }

 private:
  friend void close_stream(TcpStream stream);
  void release();

  ipstack::wire::IpEndpoint remote_;
  ipstack::wire::IpEndpoint local_;
  std::shared_ptr<common::rt::Notify> runner_;
  std::shared_ptr<TcpStreamControl> control_;
};

// Aborts and releases: the device gets a reset and the unsent bytes are thrown away.
void close_stream(TcpStream stream);

// One admitted connection on its way to the gateway.
struct ListenerItem {
  ipstack::wire::IpEndpoint source;
  ipstack::wire::IpEndpoint destination;
  std::shared_ptr<common::rt::Notify> stream_notify;
  std::shared_ptr<TcpStreamControl> control;
};

// The accept side of a stack: the receiving end of its listener queue.
class TcpListener {
 public:
  explicit TcpListener(common::rt::Receiver<ListenerItem> queue) : queue_(std::move(queue)) {}
  // The next accepted stream; nullopt once the runner has ended and the queue is drained.
  boost::asio::awaitable<std::optional<TcpStream>> next();

 private:
  common::rt::Receiver<ListenerItem> queue_;
};

}  // namespace ipstack_bridge::tcp
