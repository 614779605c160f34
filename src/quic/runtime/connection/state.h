// ConnectionState: the record that the driver task and every handle of one QUIC connection share.
// The sans-I/O connection and everything the driver keeps for it (timer, send buffer, a transmit
// the socket has not fully taken, the waiting operations of the handles, the channels to the
// endpoint) sit behind one lock; the notifiers and the handle count sit beside it.
//
//   std::unique_lock lock(state->mutex);
//   state->inner.terminate(core::ConnectionError::of(core::ConnectionError::Kind::LocallyClosed));
//   state->inner.wake_driver();
//
// The lock is held only for short synchronous sections, never across a suspension point. The
// record lives until its last reference goes (the driver's, a handle's, a stream's); then it lets
// go of its I/O (the endpoint learns that the connection drained, exactly once) and emits the
// connection's UDP-submission summary.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "common/rt/notify.h"
#include "common/rt/oneshot.h"
#include "quic/core/connection/connection.h"
#include "quic/core/connection_error.h"
#include "quic/core/connection_input.h"
#include "quic/core/endpoint.h"
#include "quic/core/endpoint_notice.h"
#include "quic/core/stream_id.h"
#include "quic/core/streams/id_map.h"
#include "quic/core/time.h"
#include "quic/core/transmit.h"
#include "quic/runtime/connection/controller_trace.h"
#include "quic/runtime/connection/udp_submission.h"
#include "quic/runtime/runtime/adapter.h"
#include "quic/runtime/runtime/channel.h"
#include "quic/runtime/runtime/poll.h"
#include "quic/runtime/runtime/timer.h"
#include "quic/runtime/runtime/udp_socket.h"

namespace quic::runtime {

// What the endpoint sends one connection: a datagram routed to it, or local connection IDs it
// issued.
struct ConnectionEvent {
  core::ConnectionInput core;
};

// What a connection sends its endpoint, with the endpoint's index of the connection.
using EndpointMessage = std::pair<core::ConnectionSlot, core::EndpointNotice>;
using EndpointEventSender = runtime::UnboundedSender<EndpointMessage>;
using ConnectionEventReceiver = runtime::UnboundedReceiver<ConnectionEvent>;

class ConnectionState {
 public:
  // A transmit the socket has not fully taken: its first `accepted` bytes are sent.
  struct BufferedTransmit {
    core::Transmit transmit;
    std::size_t accepted = 0;
  };

  // The fields behind the lock.
  struct Inner {
    std::unique_ptr<core::Connection> core;
    core::ConnectionSlot handle;  // the endpoint's index of this connection
    std::optional<runtime::Waker> driver_waker;
    // The driver task's own waker from its first step until a step ends it: a step run in place
    // (connection::drive_now) registers it wherever the connection waits, as the task would.
    std::optional<runtime::Waker> task_waker;
    // How the connection ended when a step run in place ended it, for the task to return.
    std::optional<runtime::Result<void>> ended_in_place;
    std::optional<runtime::Timer> timer;
    std::optional<core::Instant> timer_deadline;
    std::optional<common::rt::oneshot::Sender<std::monostate>> handshake_data_signal;
    std::optional<common::rt::oneshot::Sender<bool>> connected_signal;  // whether 0-RTT was accepted
    bool connected = false;
    // Keyed by stream id (flat maps: a blocked write or read allocates nothing once the map has
    // grown). A woken writer's entry stays until its next poll or a wake-all; a reader's entry
    // goes when it is woken.
    core::streams::IdMap<std::optional<runtime::Waker>> blocked_writers;
    core::streams::IdMap<std::optional<runtime::Waker>> blocked_readers;
    core::streams::IdMap<std::shared_ptr<common::rt::Notify>> stopped;
    std::optional<core::ConnectionError> error;  // the terminal error, once terminated
    ConnectionEventReceiver connection_events;
    std::optional<EndpointEventSender> endpoint_events;  // gone once Drained was sent
    std::shared_ptr<runtime::RuntimeAdapter> runtime;
    std::shared_ptr<runtime::SocketOps> socket;
    std::unique_ptr<runtime::UdpPollHelper> writable;
    std::vector<std::uint8_t> send_buffer;
    std::optional<BufferedTransmit> buffered;
    std::optional<core::Instant> last_discard_event;
    std::optional<connection::udp_submission::SubmissionRecord> udp_submission;
    connection::controller_trace::ControllerTrace controller_trace = connection::controller_trace::ControllerTrace::disabled();

  };

  ConnectionState(Inner inner) : inner(std::move(inner)) {}
  ConnectionState(const ConnectionState&) = delete;
  ConnectionState& operator=(const ConnectionState&) = delete;
  // The final release: the I/O is let go, then the UDP-submission summary is emitted.
  ~ConnectionState();

  // ---- steps run with the lock held ----
  // Ends the connection for the application: `reason` becomes the terminal error (replacing an
  // earlier one) and every waiting operation is woken to see it.
  void terminate(core::ConnectionError reason);
  // Turns the core's application events into wake-ups of the waiting operations.
  void forward_events();
  // Lets go of the I/O: the connection-event channel closes, a buffered transmit is retired,
  // the send buffer is freed and the endpoint is told Drained (the first time only).
  void release_io();
  void wake_driver();
  // The waker of a writer blocked on `stream`, taken out; its entry stays.
  std::optional<runtime::Waker> take_admitted_writer(core::StreamId stream);
  // Closes the core with `code` and an empty reason unless it is already closed, terminates
  // with LocallyClosed and wakes the driver.
  void close_locally(std::uint64_t code);
  // Emits the controller-trace event when the connection's controller or remote changed.
  void trace_controller();
  // A stream opened or accepted during the handshake (`zero_rtt`) on a client whose handshake
  // ended without the server accepting 0-RTT: its operations fail with the rejection.
  bool zero_rtt_rejected(bool zero_rtt) const;
  // Before a stream write: releases the stream's pacing admission when admission is on, or off
  // while the controller paces at a rate.
  void release_stream_admission(core::StreamId stream);
  // A write of `stream` that was waiting is abandoned: its blocked-writer entry goes, its pacing
  // admission is withdrawn (under the same condition) and the driver is woken.
  void drop_pending_write(core::StreamId stream);

  // Names the connection in diagnostics while it lives: the address of its lock.
  std::uint64_t stable_connection_id() const { return reinterpret_cast<std::uintptr_t>(&mutex); }

  std::mutex mutex;
  Inner inner;
  // Set under the lock once inner.error is, and never cleared: a look at a live connection's end
  // (every packet's) is answered without the lock; only an ended one takes it for the reason.
  std::atomic<bool> terminated{false};

  // Beside the lock. Each wakes all its waiters; a waiter re-checks the record under the lock.
  // The open and accept polls register their wakers under the lock, where these are notified.
  runtime::WakerSet stream_budget[2];    // by direction: bidirectional 0, unidirectional 1
  runtime::WakerSet incoming_stream[2];  // by direction
  common::rt::Notify datagram_received;
  common::rt::Notify datagrams_unblocked;
  common::rt::Notify closed;
  // Connection handles, the one inside a pending Connecting, and stream handles; the driver's
  // own reference is not counted.
  std::atomic<std::size_t> handle_count{0};
};

}  // namespace quic::runtime
