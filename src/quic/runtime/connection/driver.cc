#include "quic/runtime/connection/driver.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <span>
#include <string>

#include "common/log.h"
#include "common/result.h"
#include "quic/core/assert.h"
#include "quic/core/transport_error.h"
#include "quic/udp/error_kind.h"
#include "quic/udp/transmit.h"

namespace quic::runtime {

namespace {

namespace log = common::log;
constexpr std::string_view kDriverTarget = "quic::runtime::connection";
// Datagrams one socket call may carry, and how many one step sends before it yields.
constexpr std::size_t kMaxDatagramsPerCall = 10;
constexpr std::uint64_t kMaxDatagramsPerStep = 19;

// The socket reported an accepted count that cannot be (or a segment size of 0).
common::IoError invalid_data() { return common::IoError(EBADMSG, "invalid data"); }

// The fatal path of a send: the transmit is counted as discarded, the connection closes locally,
// its events are forwarded and its I/O is let go.
common::IoError fail(ConnectionState& state, common::IoError error) {
  auto& in = state.inner;
  if (in.buffered) {
    if (in.udp_submission) in.udp_submission->on_send_error_discard(in.buffered->transmit.size, in.buffered->accepted);
    in.buffered.reset();
  }
  state.close_locally(0);
  state.forward_events();
  state.release_io();
  return error;
}

// Hands the core's datagrams to the socket. True when the step's datagram budget ran out with
// more perhaps to send; the error of a send that ends the connection (not yet handled).
common::Result<bool, common::IoError> transmit(ConnectionState& state, const runtime::Waker& waker) {
  auto& in = state.inner;
  const core::Instant now = in.runtime->now();
  const std::size_t max_datagrams = std::min(in.socket->max_send_segments(), kMaxDatagramsPerCall);
  std::uint64_t sent = 0;
  for (;;) {
    if (!in.buffered) {
      in.send_buffer.clear();
      in.send_buffer.reserve(in.core->path.mtud.current_mtu);
      auto next = in.core->poll_transmit(now, max_datagrams, in.send_buffer);
      if (!next) return false;
      in.buffered = ConnectionState::BufferedTransmit{*next, 0};
      if (in.udp_submission) in.udp_submission->on_generated(next->size, now);
    }
    auto writable = in.writable->poll_writable(waker);
    if (!writable) {
      if (in.udp_submission) in.udp_submission->on_writable_pending();
      in.core->advance_pacing(now);
      return false;
    }
    if (!*writable) return std::unexpected(writable->error());

    auto& buffered = *in.buffered;
    const core::Transmit& t = buffered.transmit;
    const std::size_t remaining = t.size - buffered.accepted;
    const udp::Transmit out{.destination = t.destination,
                            .ecn = t.ecn,
                            .contents = std::span(in.send_buffer).subspan(buffered.accepted, remaining),
                            .segment_size = t.segment_size,
                            .src_ip = t.src_ip};
    auto result = in.socket->try_send(out);
    std::uint64_t datagrams = 0;
    if (!result) {
      const common::IoError& error = result.error();
      const udp::ErrorKind kind = udp::error_kind(error);
      if (kind == udp::ErrorKind::WouldBlock) {
        // The next writability poll waits for the kernel; the transmit stays as it is.
        if (in.udp_submission) in.udp_submission->on_would_block();
        in.core->advance_pacing(now);
        continue;
      }
      const bool single = !t.segment_size || remaining <= *t.segment_size;
      if (!(udp::is_message_too_long(error) && single) && !udp::is_discardable_kind(kind))
        return std::unexpected(error);
      connection::log_discarded_datagrams(state, now, error, remaining);
      if (in.udp_submission) in.udp_submission->on_send_error_discard(t.size, buffered.accepted);
      in.core->advance_pacing(now);
      const std::optional<std::size_t> segment_size = t.segment_size;
      in.buffered.reset();
      if (segment_size) {
        if (*segment_size == 0) return std::unexpected(invalid_data());
        datagrams = (remaining + *segment_size - 1) / *segment_size;
      } else {
        datagrams = 1;
      }
    } else {
      const std::size_t accepted = *result;
      auto counted = connection::accepted_datagrams(accepted, remaining, t.segment_size);
      if (!counted) return std::unexpected(invalid_data());
      datagrams = *counted;
      buffered.accepted += accepted;
      if (in.udp_submission)
        connection::udp_submission::record_accept(*in.udp_submission, buffered.accepted, t.size, accepted, datagrams,
                                                  in.runtime->now());
      if (buffered.accepted == t.size) in.buffered.reset();
    }
    sent += datagrams;
    if (sent > kMaxDatagramsPerStep) return true;
  }
}

// Fires the core's timer when its deadline has come; true when it fired.
bool run_timer(ConnectionState& state, const runtime::Waker& waker) {
  auto& in = state.inner;
  const std::optional<core::Instant> deadline = in.core->next_deadline();
  if (!deadline) {
    in.timer_deadline.reset();
    return false;
  }
  const core::Instant now = in.runtime->now();
  if (*deadline <= now) {
    in.core->handle_timeout(now);
    state.trace_controller();
    in.timer_deadline.reset();
    return true;
  }
  if (in.timer) {
    if (in.timer_deadline != deadline) in.timer->reset(*deadline);
  } else {
    in.timer.emplace(in.runtime->new_timer(*deadline));
  }
  in.timer_deadline = deadline;
  if (!in.timer->poll(waker)) return false;
  in.core->handle_timeout(in.runtime->now());
  state.trace_controller();
  in.timer_deadline.reset();
  return true;
}

// One step of the driver with the lock held, for the task or in place; the lock is released on
// the way out of a pending or drained step (a failed one may keep it). A step that ends the
// connection leaves no task waker: nothing steps it in place after that.
runtime::Poll<runtime::Result<void>> step(ConnectionState& state, std::unique_lock<std::mutex>& lock,
                                          const runtime::Waker& waker) {
  auto& in = state.inner;
  auto ended = [&](runtime::Result<void> outcome) -> runtime::Poll<runtime::Result<void>> {
    in.task_waker.reset();
    in.driver_waker.reset();
    return outcome;
  };

  if (in.controller_trace.is_armed()) {
    in.controller_trace.bind(state.stable_connection_id());
    state.trace_controller();
  }

  // The endpoint's messages.
  for (;;) {
    std::optional<ConnectionEvent> message;
    const runtime::Received received = in.connection_events.poll_recv(waker, message);
    if (received == runtime::Received::Pending) break;
    if (received == runtime::Received::Closed) {
      state.terminate(core::ConnectionError::transport(
          core::TransportError::INTERNAL_ERROR("endpoint driver future was dropped")));
      return ended(runtime::Result<void>{});
    }
    in.core->handle_event(std::move(message->core));
    state.trace_controller();
  }

  auto sent = transmit(state, waker);
  if (!sent) return ended(std::unexpected(fail(state, std::move(sent.error()))));
  bool keep_going = *sent;
  if (run_timer(state, waker)) keep_going = true;

  while (auto notice = in.core->next_endpoint_event()) {
    if (std::holds_alternative<core::EndpointNotice::Drained>(notice->kind)) {
      state.release_io();
    } else if (in.endpoint_events) {
      (void)in.endpoint_events->send(EndpointMessage{in.handle, std::move(*notice)});
    }
  }

  state.forward_events();

  std::optional<runtime::Waker> admitted;
  if (auto stream = in.core->next_admitted_stream()) admitted = state.take_admitted_writer(*stream);
  // Budget alone is no reason to run again: an idle connection with admission on always has
  // some. Only another blocked writer waiting for it is.
  const bool budget_wanted =
      in.core->admission_has_budget() > 0 && !in.core->streams.blocked_writers.linked_empty();

  if (in.core->state.is_drained()) {
    core::check(in.error.has_value(), "drained connection without a terminal error");
    auto outcome = ended(runtime::Result<void>{});
    lock.unlock();
    if (admitted) admitted->wake();
    return outcome;
  }
  in.driver_waker = waker;
  lock.unlock();
  if (keep_going || budget_wanted) waker.wake();
  if (admitted) admitted->wake();
  return runtime::kPending;
}

}  // namespace

runtime::Poll<runtime::Result<void>> ConnectionDriver::poll(const runtime::Waker& waker) {
  ConnectionState& state = *state_;
  std::unique_lock lock(state.mutex);
  auto& in = state.inner;
  if (in.ended_in_place) {
    runtime::Result<void> outcome = std::move(*in.ended_in_place);
    in.ended_in_place.reset();
    return outcome;
  }
  if (!in.task_waker) in.task_waker = waker;
  return step(state, lock, waker);
}

}  // namespace quic::runtime

namespace quic::runtime::connection {

boost::asio::awaitable<void> driver_task(ConnectionDriver driver) {
  runtime::Result<void> outcome =
      co_await runtime::poll_fn([&driver](const runtime::Waker& waker) { return driver.poll(waker); });
  { ConnectionDriver done = std::move(driver); }
  if (!outcome) common::log::error(kDriverTarget, "I/O error: " + outcome.error().text());
}

void drive_now(ConnectionState& state, std::unique_lock<std::mutex>& lock) {
  auto& in = state.inner;
  if (!in.task_waker) {
    state.wake_driver();
    lock.unlock();
    return;
  }
  const runtime::Waker waker = *in.task_waker;
  auto outcome = step(state, lock, waker);
  if (!outcome) return;
  if (!lock.owns_lock()) lock.lock();  // a step that fails or loses its endpoint keeps the lock
  in.ended_in_place = std::move(*outcome);
  lock.unlock();
  waker.wake();
}

std::optional<std::uint64_t> accepted_datagrams(std::size_t accepted, std::size_t remaining,
                                                std::optional<std::size_t> segment_size) {
  if (accepted == 0 || accepted > remaining) return std::nullopt;
  if (!segment_size) {
    if (accepted != remaining) return std::nullopt;
    return 1;
  }
  const std::size_t s = *segment_size;
  if (s == 0) return std::nullopt;
  if (accepted < remaining) {
    if (accepted % s != 0) return std::nullopt;
    return accepted / s;
  }
  return (accepted + s - 1) / s;
}

void log_discarded_datagrams(ConnectionState& state, core::Instant now, const common::IoError& error,
                             std::size_t bytes) {
  auto& last = state.inner.last_discard_event;
  if (last && now >= *last && std::chrono::duration_cast<std::chrono::seconds>(now - *last).count() < 60) return;
  last = now;
  common::log::debug(kDriverTarget, "UDP datagrams discarded after local send error",
                     {{"error", error.text()},
                      {"bytes", bytes},
                      {"id", state.inner.handle.value},
                      {"stable_connection_id", state.stable_connection_id()}});
}

}  // namespace quic::runtime::connection
