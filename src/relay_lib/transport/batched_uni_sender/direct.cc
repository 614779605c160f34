#include "relay_lib/transport/batched_uni_sender/direct.h"

#include <algorithm>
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

asio::awaitable<common::Result<Instant, SendError>> write_stream_before_deadline(
    quic::runtime::SendStream& stream, std::span<const std::uint8_t> bytes, std::optional<Instant> packet_deadline,
    Instant send_deadline, std::string_view timeout_text, StreamTraceContext trace, metrics::Scope scope,
    metrics::Phase phase, common::rt::Clock& clock) {
  auto timer = metrics::send_phases::phase_cell(metrics::SendPhaseMetrics::global(), scope, phase);
  WriteGuard guard{ResetUnlessFinished(stream), trace, stream.id().value, bytes.size()};
  auto expired = [&] { return packet_deadline && clock.now() >= *packet_deadline; };
  auto fail = [&timer](SendError e) {
    timer.finish(metrics::Outcome::Failed);
    return common::Result<Instant, SendError>(std::unexpected(std::move(e)));
  };
  // Made only when it is the answer: its text would cost an allocation on every send.
  auto timed_out = [&] { return SendError::of(SendError::Kind::TimedOut, timeout_text); };
  if (expired()) co_return fail(check_expiry_or(packet_deadline, timeout_text, clock.now()));
  if (clock.now() >= send_deadline) co_return fail(timed_out());

  auto id = stream.id().value;
  trace_stream_buffer(trace, id, bytes.size(), Stage::WriteStarted);
  // A stream with room takes the packet at once; only a refused rest waits, under the deadline.
  // Taken whole, the packet and the stream's end below reach the socket together, in this turn.
  std::span<const std::uint8_t> remaining = bytes;
  std::optional<common::Result<void, quic::runtime::WriteError>> written = stream.try_write_before_finish(remaining);
  if (!written) {
    auto until = packet_deadline ? std::min(send_deadline, *packet_deadline) : send_deadline;
    auto waited = co_await common::rt::with_timer(stream.write_all(remaining), clock.sleep_until(until));
    if (!waited) co_return fail(check_expiry_or(packet_deadline, timeout_text, clock.now()));
    written.emplace(std::move(*waited));
  }
  if (!*written) co_return fail(SendError::of(SendError::Kind::Stream, written->error().text()));
  trace_stream_buffer(trace, id, bytes.size(), Stage::WriteAccepted);
  if (expired()) co_return fail(check_expiry_or(packet_deadline, timeout_text, clock.now()));
  if (clock.now() >= send_deadline) co_return fail(timed_out());
  if (auto finished = stream.finish(); !finished) {
    co_return fail(SendError::of(SendError::Kind::Stream, common::text_of(finished.error())));
  }
  guard.reset.disarm();
  trace_stream_buffer(trace, id, bytes.size(), Stage::FinAccepted);
  timer.finish(metrics::Outcome::Succeeded);
  co_return clock.now();
}

namespace {

common::Error send_error(SendError error) {
  std::string text = error.message;
  return common::Error::of(std::move(error), std::move(text));
}
common::Error emission_error(emission_gate::EmissionError error) {
  return common::Error::of(error, std::string(error.text()));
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
  if (auto ok = reservation.start(); !ok) co_return Failed(emission_error(ok.error()));
  if (!session_is_current()) co_return Failed(relay_lib::errors::into_error(relay_lib::errors::SessionChanged{}));
  const std::uint64_t stream_id = stream.stream().id().value;
  const bool member_traced =
      trace_encrypted_envelope(connection_id, packet, Stage::StreamMember, StreamPosition{stream_id, 0});
  const StreamTraceContext context = traced || member_traced ? StreamTraceContext(connection_id) : std::nullopt;

  auto finished_at = co_await write_stream_before_deadline(stream.stream(), packet, expiry, clock.now() + kDirectWriteTimeout,
                                                           kDirectTimedOut, context, scope, metrics::Phase::QuicWrite, clock);
  if (!finished_at) co_return Failed(send_error(finished_at.error()));
  const auto at = std::chrono::time_point_cast<::quic::core::Duration>(*finished_at);
  quic_client::admit_recovery_sample(on.observer, connection, stream.release_finished(), packet.size(),
                                     ::quic::core::Instant(at.time_since_epoch()), context.has_value());
  metrics::SendPhaseMetrics::global().add_bytes(packet.size());
  co_return common::Result<void, common::Error>();
}

}  // namespace relay_lib::transport::batched_uni_sender::direct
