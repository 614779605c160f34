#include "relay_lib/transport/batched_uni_sender/direct.h"

#include <algorithm>
#include <memory>
#include <string>

#include "common/result.h"
#include "common/rt/deadline.h"
#include "quic/runtime/connection/connection.h"
#include "relay_lib/errors.h"
#include "relay_lib/transport/completion_observer/completion_observer.h"
#include "relay_lib/transport/batched_uni_sender/members.h"
#include "relay_lib/transport/batched_uni_sender/stream_guard.h"

namespace relay_lib::transport::batched_uni_sender::direct {

namespace asio = boost::asio;

namespace {

// The write's own guard: the stream is reset with code 0 unless it was finished, however the
// write ends (also when the write itself is dropped), and the failure is traced.
struct WriteGuard {
  ResetUnlessFinished reset;
  const StreamTraceContext& trace;
  std::uint64_t stream_id;
  std::size_t bytes;
  ~WriteGuard() {
    if (reset.reset_now()) trace_stream_buffer(trace, stream_id, bytes, Stage::WriteFailed);
  }
};

}  // namespace

namespace {

// The last steps once the stream took every byte: the deadlines looked at again, the stream's end.
common::Result<Instant, SendError> end_written(quic::runtime::SendStream& stream, WriteGuard& guard, std::size_t bytes,
                                               std::optional<Instant> packet_deadline, Instant send_deadline,
                                               std::string_view timeout_text, const StreamTraceContext& trace,
                                               common::rt::Clock& clock) {
  const auto id = stream.id().value;
  trace_stream_buffer(trace, id, bytes, Stage::WriteAccepted);
  if (packet_deadline && clock.now() >= *packet_deadline)
    return std::unexpected(check_expiry_or(packet_deadline, timeout_text, clock.now()));
  if (clock.now() >= send_deadline) return std::unexpected(SendError::of(SendError::Kind::TimedOut, timeout_text));
  if (auto finished = stream.finish(); !finished)
    return std::unexpected(SendError::of(SendError::Kind::Stream, common::text_of(finished.error())));
  guard.reset.disarm();
  trace_stream_buffer(trace, id, bytes, Stage::FinAccepted);
  return clock.now();
}

void record(metrics::Scope scope, metrics::Phase phase, metrics::Clock::time_point start, bool succeeded) {
  metrics::send_phases::phase_cell(metrics::SendPhaseMetrics::global(), scope, phase, start)
      .finish(succeeded ? metrics::Outcome::Succeeded : metrics::Outcome::Failed);
}

}  // namespace

std::optional<common::Result<Instant, SendError>> write_stream_now(
    quic::runtime::SendStream& stream, std::span<const std::uint8_t>& remaining, std::optional<Instant> packet_deadline,
    Instant send_deadline, std::string_view timeout_text, const StreamTraceContext& trace, metrics::Scope scope,
    metrics::Phase phase, common::rt::Clock& clock) {
  const auto start = metrics::Clock::now();
  const std::size_t bytes = remaining.size();
  WriteGuard guard{ResetUnlessFinished(stream), trace, stream.id().value, bytes};
  const auto outcome = [&](common::Result<Instant, SendError> r) {
    record(scope, phase, start, r.has_value());
    return std::optional(std::move(r));
  };
  if (packet_deadline && clock.now() >= *packet_deadline)
    return outcome(std::unexpected(check_expiry_or(packet_deadline, timeout_text, clock.now())));
  if (clock.now() >= send_deadline) return outcome(std::unexpected(SendError::of(SendError::Kind::TimedOut, timeout_text)));
  trace_stream_buffer(trace, stream.id().value, bytes, Stage::WriteStarted);
  // Taken whole, the packet and the stream's end below reach the socket together, in this turn.
  auto written = stream.try_write_before_finish(remaining);
  if (!written) {
    // The stream stays open with what it took, for the waiting form to go on with.
    guard.reset.disarm();
    return std::nullopt;
  }
  if (!*written) return outcome(std::unexpected(SendError::of(SendError::Kind::Stream, written->error().text())));
  return outcome(end_written(stream, guard, bytes, packet_deadline, send_deadline, timeout_text, trace, clock));
}

asio::awaitable<common::Result<Instant, SendError>> write_stream_before_deadline(
    quic::runtime::SendStream& stream, std::span<const std::uint8_t> bytes, std::optional<Instant> packet_deadline,
    Instant send_deadline, std::string_view timeout_text, StreamTraceContext trace, metrics::Scope scope,
    metrics::Phase phase, common::rt::Clock& clock) {
  // A stream with room takes the packet at once; only a refused rest waits, under the deadline.
  std::span<const std::uint8_t> remaining = bytes;
  if (auto now = write_stream_now(stream, remaining, packet_deadline, send_deadline, timeout_text, trace, scope, phase, clock))
    co_return std::move(*now);
  co_return co_await write_rest_before_deadline(stream, bytes.size(), remaining, packet_deadline, send_deadline,
                                                timeout_text, std::move(trace), scope, phase, clock);
}

asio::awaitable<common::Result<Instant, SendError>> write_rest_before_deadline(
    quic::runtime::SendStream& stream, std::size_t bytes, std::span<const std::uint8_t> remaining,
    std::optional<Instant> packet_deadline, Instant send_deadline, std::string_view timeout_text,
    StreamTraceContext trace, metrics::Scope scope, metrics::Phase phase, common::rt::Clock& clock) {
  auto timer = metrics::send_phases::phase_cell(metrics::SendPhaseMetrics::global(), scope, phase);
  WriteGuard guard{ResetUnlessFinished(stream), trace, stream.id().value, bytes};
  auto fail = [&timer](SendError e) {
    timer.finish(metrics::Outcome::Failed);
    return common::Result<Instant, SendError>(std::unexpected(std::move(e)));
  };
  auto until = packet_deadline ? std::min(send_deadline, *packet_deadline) : send_deadline;
  auto waited = co_await common::rt::with_timer(stream.write_all(remaining), clock.sleep_until(until));
  if (!waited) co_return fail(check_expiry_or(packet_deadline, timeout_text, clock.now()));
  if (!*waited) co_return fail(SendError::of(SendError::Kind::Stream, waited->error().text()));
  auto ended = end_written(stream, guard, bytes, packet_deadline, send_deadline, timeout_text, trace, clock);
  timer.finish(ended ? metrics::Outcome::Succeeded : metrics::Outcome::Failed);
  co_return ended;
}

namespace {

common::Error send_error(SendError error) {
  std::string text = error.message;
  return common::Error::of(std::move(error), std::move(text));
}
common::Error emission_error(emission_gate::EmissionError error) {
  return common::Error::of(error, std::string(error.text()));
}

// A packet's stream finished whole: offered to recovery sampling, its bytes counted.
void sent_whole(DirectConnection on, GuardedStream& stream, std::size_t bytes, Instant finished_at,
                const StreamTraceContext& context) {
  const auto at = std::chrono::time_point_cast<::quic::core::Duration>(finished_at);
  quic_client::admit_recovery_sample(on.observer, on.connection, stream.release_finished(), bytes,
                                     ::quic::core::Instant(at.time_since_epoch()), context.has_value());
  metrics::SendPhaseMetrics::global().add_bytes(bytes);
}

// The steps of either send form once its stream is open, in one order: the reservation starts,
// the session must still be current, and the stream's trace context is made.
common::Result<StreamTraceContext, common::Error> begin_stream(GuardedStream& stream, std::uint64_t connection_id,
                                                               std::span<const std::uint8_t> packet, bool traced,
                                                               emission_gate::EmissionReservation& reservation,
                                                               const std::function<bool()>& session_is_current) {
  if (auto ok = reservation.start(); !ok) return std::unexpected(emission_error(ok.error()));
  if (!session_is_current()) return std::unexpected(relay_lib::errors::into_error(relay_lib::errors::SessionChanged{}));
  const std::uint64_t stream_id = stream.stream().id().value;
  const bool member_traced =
      trace_encrypted_envelope(connection_id, packet, Stage::StreamMember, StreamPosition{stream_id, 0});
  return traced || member_traced ? StreamTraceContext(connection_id) : std::nullopt;
}

}  // namespace

asio::awaitable<common::Result<void, common::Error>> send_packet(
    DirectConnection on, std::span<const std::uint8_t> packet, std::optional<Instant> expiry,
    emission_gate::EmissionReservation reservation, const std::function<bool()>& session_is_current,
    metrics::Scope scope, common::rt::Clock& clock) {
  using Failed = std::unexpected<common::Error>;
  // Released when the send ends, however it ends (also when it is dropped).
  struct Release {
    emission_gate::EmissionReservation& reservation;
    ~Release() { reservation.release(); }
  } release{reservation};

  if (auto ok = check_payload_size(packet.size()); !ok) co_return Failed(send_error(ok.error()));
  if (auto ok = check_not_expired(expiry, clock.now()); !ok) co_return Failed(send_error(ok.error()));
  if (auto ok = reservation.resize(packet.size()); !ok) co_return Failed(emission_error(ok.error()));
  const ::quic::runtime::Connection& connection = on.connection;
  const std::uint64_t connection_id = connection.stable_connection_id();
  const bool traced = trace_encrypted_envelope(connection_id, packet, Stage::OpenStarted);

  const auto open_deadline = clock.now() + kDirectOpenTimeout;
  auto open_timer = metrics::send_phases::phase_cell(metrics::SendPhaseMetrics::global(), scope, metrics::Phase::QuicOpen);
  // A stream the peer's limit allows now is taken without waiting; only a wait runs under the deadline.
  std::optional<::quic::runtime::Opened<::quic::runtime::SendStream>> opened = connection.try_open_uni();
  if (!opened) {
    auto waited = co_await common::rt::with_timer(connection.open_uni(),
                                                  clock.sleep_until(earliest_expiry(open_deadline, expiry)));
    if (!waited) {
      open_timer.finish(metrics::Outcome::Failed);
      co_return Failed(send_error(check_expiry_or(expiry, kDirectTimedOut, clock.now())));
    }
    opened.emplace(std::move(*waited));
  }
  if (!*opened) {
    open_timer.finish(metrics::Outcome::Failed);
    co_return Failed(send_error(SendError::of(SendError::Kind::Connection, opened->error().text())));
  }
  open_timer.finish(metrics::Outcome::Succeeded);
  // From here the stream ends finished or reset with code 0.
  GuardedStream stream(std::move(**opened));
  auto begun = begin_stream(stream, connection_id, packet, traced, reservation, session_is_current);
  if (!begun) co_return Failed(std::move(begun.error()));
  const StreamTraceContext context = *begun;

  auto finished_at = co_await write_stream_before_deadline(stream.stream(), packet, expiry, clock.now() + kDirectWriteTimeout,
                                                           kDirectTimedOut, context, scope, metrics::Phase::QuicWrite, clock);
  if (!finished_at) co_return Failed(send_error(finished_at.error()));
  sent_whole(on, stream, packet.size(), *finished_at, context);
  co_return common::Result<void, common::Error>();
}

namespace {

// The rest of a direct send whose stream took only part of the packet at once.
asio::awaitable<common::Result<void, common::Error>> send_rest(DirectConnection on, std::unique_ptr<GuardedStream> stream,
                                                               std::size_t bytes, std::span<const std::uint8_t> remaining,
                                                               std::optional<Instant> expiry, Instant send_deadline,
                                                               emission_gate::EmissionReservation reservation,
                                                               StreamTraceContext context, metrics::Scope scope,
                                                               common::rt::Clock& clock) {
  struct Release {
    emission_gate::EmissionReservation& reservation;
    ~Release() { reservation.release(); }
  } release{reservation};
  auto finished_at = co_await write_rest_before_deadline(stream->stream(), bytes, remaining, expiry, send_deadline,
                                                         kDirectTimedOut, context, scope, metrics::Phase::QuicWrite, clock);
  if (!finished_at) co_return std::unexpected(send_error(finished_at.error()));
  sent_whole(on, *stream, bytes, *finished_at, context);
  co_return common::Result<void, common::Error>();
}

}  // namespace

common::rt::NowOrRest<common::Result<void, common::Error>> send_packet_now(
    DirectConnection on, std::span<const std::uint8_t> packet, std::optional<Instant> expiry,
    emission_gate::EmissionReservation& reservation, const std::function<bool()>& session_is_current,
    metrics::Scope scope, common::rt::Clock& clock) {
  using Out = common::rt::NowOrRest<common::Result<void, common::Error>>;
  // Every end but "not yet" releases the reservation, as the waiting form's end does.
  const auto fail = [&reservation](common::Error error) {
    reservation.release();
    return Out(std::in_place_index<1>, std::unexpected(std::move(error)));
  };
  if (auto ok = check_payload_size(packet.size()); !ok) return fail(send_error(ok.error()));
  if (auto ok = check_not_expired(expiry, clock.now()); !ok) return fail(send_error(ok.error()));
  if (auto ok = reservation.resize(packet.size()); !ok) return fail(emission_error(ok.error()));
  const ::quic::runtime::Connection& connection = on.connection;
  // A stream the peer's limit does not allow now is waited for by the waiting form: nothing is
  // opened here (the resize above is what that form does first too).
  const auto open_started = metrics::Clock::now();
  std::optional<::quic::runtime::Opened<::quic::runtime::SendStream>> opened = connection.try_open_uni();
  if (!opened) return Out(std::in_place_index<0>);
  record(scope, metrics::Phase::QuicOpen, open_started, opened->has_value());
  if (!*opened) return fail(send_error(SendError::of(SendError::Kind::Connection, opened->error().text())));
  const std::uint64_t connection_id = connection.stable_connection_id();
  const bool traced = trace_encrypted_envelope(connection_id, packet, Stage::OpenStarted);
  // From here the stream ends finished or reset with code 0.
  GuardedStream stream(std::move(**opened));
  auto begun = begin_stream(stream, connection_id, packet, traced, reservation, session_is_current);
  if (!begun) return fail(std::move(begun.error()));
  const StreamTraceContext context = *begun;
  const Instant send_deadline = clock.now() + kDirectWriteTimeout;
  std::span<const std::uint8_t> remaining = packet;
  auto written = write_stream_now(stream.stream(), remaining, expiry, send_deadline, kDirectTimedOut, context, scope,
                                  metrics::Phase::QuicWrite, clock);
  if (!written) {
    // The stream took part of the packet: the rest waits, and the stream and the reservation go
    // with it (the stream still reset unless it is finished).
    auto held = std::make_unique<GuardedStream>(stream.release_finished());
    return Out(std::in_place_index<2>, send_rest(on, std::move(held), packet.size(), remaining, expiry, send_deadline,
                                                 std::move(reservation), context, scope, clock));
  }
  if (!*written) return fail(send_error(written->error()));
  sent_whole(on, stream, packet.size(), **written, context);
  reservation.release();
  return Out(std::in_place_index<1>);
}

}  // namespace relay_lib::transport::batched_uni_sender::direct
