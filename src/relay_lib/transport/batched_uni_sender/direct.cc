#include "relay_lib/transport/batched_uni_sender/direct.h"

#include <algorithm>
#include <string>

#include "common/rt/deadline.h"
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

asio::awaitable<std::expected<Instant, SendError>> write_stream_before_deadline(
    quic::runtime::SendStream& stream, std::span<const std::uint8_t> bytes, std::optional<Instant> packet_deadline,
    Instant send_deadline, std::string_view timeout_text, StreamTraceContext trace, metrics::Scope scope,
    metrics::Phase phase, common::rt::Clock& clock) {
  auto timer = metrics::send_phases::phase_cell(metrics::SendPhaseMetrics::global(), scope, phase);
  WriteGuard guard{ResetUnlessFinished(stream), trace, stream.id().value, bytes.size()};
  auto expired = [&] { return packet_deadline && clock.now() >= *packet_deadline; };
  auto fail = [&timer](SendError e) {
    timer.finish(metrics::Outcome::Failed);
    return std::expected<Instant, SendError>(std::unexpected(std::move(e)));
  };
  auto timed_out = SendError::of(SendError::Kind::TimedOut, timeout_text);
  if (expired()) co_return fail(check_expiry_or(packet_deadline, timeout_text, clock.now()));
  if (clock.now() >= send_deadline) co_return fail(timed_out);

  auto id = stream.id().value;
  trace_stream_buffer(trace, id, bytes.size(), Stage::WriteStarted);
  auto until = packet_deadline ? std::min(send_deadline, *packet_deadline) : send_deadline;
  auto written = co_await common::rt::with_timer(stream.write_all(bytes),
                                                 clock.sleep_until(until));
  if (!written) co_return fail(check_expiry_or(packet_deadline, timeout_text, clock.now()));
  if (!*written) co_return fail(SendError::of(SendError::Kind::Stream, written->error().text()));
  trace_stream_buffer(trace, id, bytes.size(), Stage::WriteAccepted);
  if (expired()) co_return fail(check_expiry_or(packet_deadline, timeout_text, clock.now()));
  if (clock.now() >= send_deadline) co_return fail(timed_out);
  if (auto finished = stream.finish(); !finished) {
    co_return fail(SendError::of(SendError::Kind::Stream, common::text_of(finished.error())));
  }
  guard.reset.disarm();
  trace_stream_buffer(trace, id, bytes.size(), Stage::FinAccepted);
  timer.finish(metrics::Outcome::Succeeded);
  co_return clock.now();
}

}  // namespace relay_lib::transport::batched_uni_sender::direct
