// ConnectionDriver: moves one connection. Each step takes the endpoint's messages for the
// connection, hands the core's datagrams to the socket, fires the core's timers, passes the
// core's notices back to the endpoint and wakes the handles' waiting operations. driver_task runs
// the steps as one task until the connection drains, its endpoint goes, or a send fails for good.
//
//   rt->spawn(quic::runtime::connection::driver_task(ConnectionDriver(state)));
//
// A send error that only concerns the peer or the path (unreachable, refused, reset, a local
// drop, a single datagram too long) discards the datagrams and keeps the connection; any other
// ends it. A socket may take part of a batch; the rest waits as the buffered transmit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "common/io_error.h"
#include "quic/core/time.h"
#include "quic/runtime/connection/state.h"
#include "quic/runtime/runtime/poll.h"
#include "quic/runtime/runtime/udp_socket.h"

namespace quic::runtime {

class ConnectionDriver {
 public:
  explicit ConnectionDriver(std::shared_ptr<ConnectionState> state) : state_(std::move(state)) {}

  // One step: pending (the waker registered wherever the connection waits), finished, or failed
  // with the I/O error of a send.
  runtime::Poll<runtime::Result<void>> poll(const runtime::Waker& waker);

  const std::shared_ptr<ConnectionState>& state() const { return state_; }

 private:
  std::shared_ptr<ConnectionState> state_;
};

}  // namespace quic::runtime

namespace quic::runtime::connection {

// Runs the driver to its end, then lets go of its reference; a failed driver is logged as ERROR
// "I/O error: <error>".
boost::asio::awaitable<void> driver_task(ConnectionDriver driver);

// Runs the driver's next step here, in place of a wake-up of its task, with the lock the caller
// holds (released on return): what the connection was given (a datagram, a stream's bytes and
// end) is handled and sent in the caller's turn. The step is the one the task would run, with
// the task's own waker, so everything it waits for wakes the task as before. The task is woken
// only to return an end that such a step reached. Before the task's first step or after its end
// this wakes the task as wake_driver() does.
void drive_now(ConnectionState& state, std::unique_lock<std::mutex>& lock);

// DEBUG "UDP datagrams discarded after local send error" {error, bytes}, considered at most once
// in any 60 s of the connection. Call with the lock held.
void log_discarded_datagrams(ConnectionState& state, core::Instant now, const common::IoError& error,
                             std::size_t bytes);

// How many datagrams the socket took when it accepted `accepted` of `remaining` bytes: all of
// them (the last segment may be short), or whole segments of a batch; none for a count no socket
// can give (nothing, more than offered, part of a datagram or of a segment, a segment size of 0).
std::optional<std::uint64_t> accepted_datagrams(std::size_t accepted, std::size_t remaining,
                                                std::optional<std::size_t> segment_size);

}  // namespace quic::runtime::connection
