/*
 * Carries what happens in the QUIC core to the operations waiting on the connection, and takes the
 * connection down in two stages. forward_events drains the core's event queue and turns its events
 * into wake-ups and one-shot signals; a lost connection goes on to terminate, which records the
 * reason and wakes the waiters. release_io is the second stage and lets go of channels and
 * buffers; the destructor calls it too, so it has to tolerate repetition. close_locally and
 * drop_pending_write change the core first and then wake the driver, so that its next step acts on
 * the change.
 */
#include "quic/runtime/connection/state.h"

#include "quic/core/varint.h"
#include "quic/runtime/connection/direction_index.h"

namespace quic::runtime {

namespace {

using core::streams::StreamNotice;

// Waking only schedules the woken tasks; they look again once the lock is free.
void wake_all(core::streams::IdMap<std::optional<runtime::Waker>>& waiting) {
  // An entry can be present but empty: take_admitted_writer removes the waker and leaves the entry
  // behind.
  waiting.for_each([](core::StreamId, std::optional<runtime::Waker>& waker) {
    if (waker) waker->wake();
  });
  waiting.clear();
}

void notify_all_stopped(core::streams::IdMap<std::shared_ptr<common::rt::Notify>>& stopped) {
  stopped.for_each([](core::StreamId, std::shared_ptr<common::rt::Notify>& notify) { notify->notify_waiters(); });
  stopped.clear();
}

}  // namespace

void ConnectionState::terminate(core::ConnectionError reason) {
  // The reason goes in before the flag, so whoever sees terminated as true and then takes the lock
  // finds an error there.
  inner.error = std::move(reason);
  terminated.store(true, std::memory_order_release);
  if (inner.handshake_data_signal) {
    (void)inner.handshake_data_signal->send(std::monostate{});
    // Resetting the sender is what makes the signal one-shot: forward_events tests the same field,
    // so whichever of the two runs first sends and the other skips it.
    inner.handshake_data_signal.reset();
  }
  wake_all(inner.blocked_writers);
  wake_all(inner.blocked_readers);
  stream_budget[1].notify_waiters();
  stream_budget[0].notify_waiters();
  incoming_stream[1].notify_waiters();
  incoming_stream[0].notify_waiters();
  datagram_received.notify_waiters();
  datagrams_unblocked.notify_waiters();
  // Still set only when no Connected event came first, so a waiter is answered with false here,
  // and an answer already given is not followed by a second one.
  if (inner.connected_signal) {
    (void)inner.connected_signal->send(false);
    inner.connected_signal.reset();
  }
  notify_all_stopped(inner.stopped);
  closed.notify_waiters();
}

void ConnectionState::forward_events() {
  while (auto event = inner.core->poll()) {
    if (std::holds_alternative<core::Event::HandshakeInfoReady>(event->kind)) {
      if (inner.handshake_data_signal) {
        (void)inner.handshake_data_signal->send(std::monostate{});
        inner.handshake_data_signal.reset();
      }
    } else if (std::holds_alternative<core::Event::Connected>(event->kind)) {
      inner.connected = true;
      if (inner.connected_signal) {
        (void)inner.connected_signal->send(inner.core->accepted_0rtt);
        inner.connected_signal.reset();
      }
      // Operations begun in 0-RTT fail with the rejection once they look again.
      if (inner.core->side.side() == core::Side::Client && !inner.core->accepted_0rtt) {
        wake_all(inner.blocked_writers);
        wake_all(inner.blocked_readers);
        notify_all_stopped(inner.stopped);
      }
    } else if (auto* lost = std::get_if<core::Event::ConnectionLost>(&event->kind)) {
      // The loop goes on after this: events queued behind the loss are still forwarded, but find
      // the waiter maps already emptied.
      terminate(std::move(lost->reason));
    } else if (auto* stream = std::get_if<core::Event::Stream>(&event->kind)) {
      const StreamNotice& notice = stream->notice;
      switch (notice.kind) {
        case StreamNotice::Kind::Opened:
          incoming_stream[direction_index(notice.dir)].notify_waiters();
          break;
        case StreamNotice::Kind::Readable:
          // The outer optional says an entry was found, the inner one that it holds a waker.
          // Unlike a writer's, the reader's entry is removed here.
          if (auto waker = inner.blocked_readers.take(notice.id); waker && *waker) (*waker)->wake();
          break;
        case StreamNotice::Kind::Writable:
          if (auto waker = take_admitted_writer(notice.id)) waker->wake();
          break;
        case StreamNotice::Kind::Finished:
        case StreamNotice::Kind::Stopped:
          // Both kinds end a wait on the stopped notifier. Only Stopped also wakes a blocked
          // writer, which has to look again to learn that its stream was stopped.
          if (auto notify = inner.stopped.take(notice.id)) (*notify)->notify_waiters();
          if (notice.kind == StreamNotice::Kind::Stopped)
            if (auto waker = take_admitted_writer(notice.id)) waker->wake();
          break;
        case StreamNotice::Kind::Available:
          stream_budget[direction_index(notice.dir)].notify_waiters();
          break;
      }
    } else if (std::holds_alternative<core::Event::DatagramReceived>(event->kind)) {
      datagram_received.notify_waiters();
    } else if (std::holds_alternative<core::Event::DatagramRoomAvailable>(event->kind)) {
      datagrams_unblocked.notify_waiters();
    }
  }
}

void ConnectionState::release_io() {
  inner.connection_events.close();
  if (inner.buffered) {
    // Reported before the reset, because the sizes are read from the buffered transmit.
    if (inner.udp_submission) inner.udp_submission->on_retired(inner.buffered->transmit.size, inner.buffered->accepted);
    inner.buffered.reset();
  }
  // Swapping with an empty temporary gives the memory back; clear() would keep the capacity.
  std::vector<std::uint8_t>().swap(inner.send_buffer);
  if (inner.endpoint_events) {
    (void)inner.endpoint_events->send(EndpointMessage{inner.handle, core::EndpointNotice{core::EndpointNotice::Drained{}}});
    // Without its sender a second call sends nothing, which keeps Drained to a single message when
    // the destructor follows an earlier release.
    inner.endpoint_events.reset();
  }
}

void ConnectionState::wake_driver() {
  if (!inner.driver_waker) return;
  // A stored waker serves one wake-up. Further calls before another is registered return at the
  // check above, so a burst of changes wakes the driver once.
  runtime::Waker waker = std::move(*inner.driver_waker);
  inner.driver_waker.reset();
  waker.wake();
}

std::optional<runtime::Waker> ConnectionState::take_admitted_writer(core::StreamId stream) {
  std::optional<runtime::Waker>* entry = inner.blocked_writers.find(stream);
  if (!entry || !*entry) return std::nullopt;
  std::optional<runtime::Waker> waker = std::move(*entry);
  // A moved-from optional still counts as holding a value, so the reset is what marks the entry
  // empty. A second Writable notice before the writer registers again then yields nullopt.
  entry->reset();
  return waker;
}

bool ConnectionState::zero_rtt_rejected(bool zero_rtt) const {
  const core::Connection& core = *inner.core;
  // The handshake test matters because accepted_0rtt settles nothing until the handshake is over;
  // before that, a 0-RTT stream is not reported as rejected.
  return zero_rtt && core.side.side() == core::Side::Client && !core.state.is_handshake() && !core.accepted_0rtt;
}

namespace {
// Admission is released and withdrawn when it is on, or off while the controller paces at a rate.
bool admission_applies(const core::Connection& core) {
  return core.streams.admission_active() ||
         std::holds_alternative<core::congestion::PacingHint::Rate>(core.path.congestion->pacing_hint().hint);
}
}  // namespace

void ConnectionState::release_stream_admission(core::StreamId stream) {
  if (admission_applies(*inner.core)) inner.core->release_stream_admission(inner.runtime->now(), stream);
}

void ConnectionState::drop_pending_write(core::StreamId stream) {
  (void)inner.blocked_writers.erase(stream);
  if (admission_applies(*inner.core)) inner.core->withdraw_stream_admission(inner.runtime->now(), stream);
  wake_driver();
}

void ConnectionState::close_locally(std::uint64_t code) {
  // The first close wins: on a closed core a later call changes neither the code nor the recorded
  // error.
  if (inner.core->state.is_closed()) return;
  inner.core->close(inner.runtime->now(), core::VarInt::from_u64_checked(code), core::Bytes());
  terminate(core::ConnectionError::of(core::ConnectionError::Kind::LocallyClosed));
  wake_driver();
}

void ConnectionState::trace_controller() {
  if (inner.controller_trace.is_disabled()) return;
  connection::controller_trace::emit_connection(
      inner.controller_trace, core::congestion::instance_id(*inner.core->path.congestion), inner.core->path.remote);
}

ConnectionState::~ConnectionState() {
  // Must come before the summary, since a transmit still buffered is added to the record's retired
  // counters here.
  release_io();
  if (inner.udp_submission) connection::udp_submission::emit_residence(*inner.udp_submission);
}

}  // namespace quic::runtime
