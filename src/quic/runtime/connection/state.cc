#include "quic/runtime/connection/state.h"

#include "quic/core/varint.h"

namespace quic::runtime {

namespace {

using core::streams::StreamNotice;

std::size_t direction_index(core::Dir dir) { return dir == core::Dir::Bi ? 0 : 1; }

template <typename Map>
void wake_all_writers(Map& writers) {
  auto taken = std::move(writers);
  writers.clear();
  for (auto& [id, waker] : taken)
    if (waker) waker->wake();
}

template <typename Map>
void wake_all_readers(Map& readers) {
  auto taken = std::move(readers);
  readers.clear();
  for (auto& [id, waker] : taken) waker.wake();
}

template <typename Map>
void notify_all_stopped(Map& stopped) {
  auto taken = std::move(stopped);
  stopped.clear();
  for (auto& [id, notify] : taken) notify->notify_waiters();
}

}  // namespace

void ConnectionState::terminate(core::ConnectionError reason) {
  inner.error = std::move(reason);
  if (inner.handshake_data_signal) {
    (void)inner.handshake_data_signal->send(std::monostate{});
    inner.handshake_data_signal.reset();
  }
  wake_all_writers(inner.blocked_writers);
  wake_all_readers(inner.blocked_readers);
  stream_budget[1].notify_waiters();
  stream_budget[0].notify_waiters();
  incoming_stream[1].notify_waiters();
  incoming_stream[0].notify_waiters();
  datagram_received.notify_waiters();
  datagrams_unblocked.notify_waiters();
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
        wake_all_writers(inner.blocked_writers);
        wake_all_readers(inner.blocked_readers);
        notify_all_stopped(inner.stopped);
      }
    } else if (auto* lost = std::get_if<core::Event::ConnectionLost>(&event->kind)) {
      terminate(std::move(lost->reason));
    } else if (auto* stream = std::get_if<core::Event::Stream>(&event->kind)) {
      const StreamNotice& notice = stream->notice;
      switch (notice.kind) {
        case StreamNotice::Kind::Opened:
          incoming_stream[direction_index(notice.dir)].notify_waiters();
          break;
        case StreamNotice::Kind::Readable:
          if (auto it = inner.blocked_readers.find(notice.id.value); it != inner.blocked_readers.end()) {
            runtime::Waker waker = std::move(it->second);
            inner.blocked_readers.erase(it);
            waker.wake();
          }
          break;
        case StreamNotice::Kind::Writable:
          if (auto waker = take_admitted_writer(notice.id)) waker->wake();
          break;
        case StreamNotice::Kind::Finished:
        case StreamNotice::Kind::Stopped:
          if (auto it = inner.stopped.find(notice.id.value); it != inner.stopped.end()) {
            auto notify = std::move(it->second);
            inner.stopped.erase(it);
            notify->notify_waiters();
          }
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
    if (inner.udp_submission) inner.udp_submission->on_retired(inner.buffered->transmit.size, inner.buffered->accepted);
    inner.buffered.reset();
  }
  std::vector<std::uint8_t>().swap(inner.send_buffer);
  if (inner.endpoint_events) {
    (void)inner.endpoint_events->send(EndpointMessage{inner.handle, core::EndpointNotice{core::EndpointNotice::Drained{}}});
    inner.endpoint_events.reset();
  }
}

void ConnectionState::wake_driver() {
  if (!inner.driver_waker) return;
  runtime::Waker waker = std::move(*inner.driver_waker);
  inner.driver_waker.reset();
  waker.wake();
}

std::optional<runtime::Waker> ConnectionState::take_admitted_writer(core::StreamId stream) {
  auto it = inner.blocked_writers.find(stream.value);
  if (it == inner.blocked_writers.end() || !it->second) return std::nullopt;
  std::optional<runtime::Waker> waker = std::move(it->second);
  it->second.reset();
  return waker;
}

void ConnectionState::close_locally(std::uint64_t code) {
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
  release_io();
  if (inner.udp_submission) connection::udp_submission::emit_residence(*inner.udp_submission);
}

}  // namespace quic::runtime
