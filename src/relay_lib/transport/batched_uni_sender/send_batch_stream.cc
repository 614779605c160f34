#include "relay_lib/transport/batched_uni_sender/send_batch_stream.h"

#include <optional>
#include <span>

#include "common/result.h"
#include "common/rt/deadline.h"
#include "relay_lib/metrics/send_phase_metrics.h"
#include "relay_lib/schema/stream_batch.h"
#include "relay_lib/transport/batched_uni_sender/direct.h"
#include "relay_lib/transport/batched_uni_sender/path_trace.h"
#include "relay_lib/transport/batched_uni_sender/stream_guard.h"

namespace relay_lib::transport::batched_uni_sender {

namespace asio = boost::asio;
using metrics::Outcome;
using metrics::Phase;
using metrics::Scope;

namespace {

constexpr auto kOpenBound = std::chrono::seconds(5);
constexpr auto kWriteBound = std::chrono::seconds(5);

common::Result<std::vector<std::uint8_t>, SendError> encode_frame(const std::vector<QueuedMember>& members) {
  std::vector<std::span<const std::uint8_t>> messages;
  messages.reserve(members.size());
  for (const auto& m : members) messages.push_back(unsent_bytes(m));
  auto frame = schema::stream_batch::encode(messages);
  if (!frame) return std::unexpected(SendError::of(SendError::Kind::Encoding, frame.error().text()));
  return std::move(*frame);
}

}  // namespace

asio::awaitable<BatchStreamResult> send_batch_stream(quic::runtime::Connection connection,
                                                     std::shared_ptr<completion_observer::CompletionObserver> observer,
                                                     DestinationKey destination, std::vector<QueuedMember> members,
                                                     std::shared_ptr<common::rt::Clock> clock) {
  auto result = [&](common::Result<void, SendError> outcome) {
    return BatchStreamResult{destination, std::move(members), std::move(outcome)};
  };
  auto& registry = metrics::SendPhaseMetrics::global();
  const std::uint64_t connection_id = connection.stable_connection_id();
  // Each pass prepares the bytes for the members left; a member leaving after that starts over.
  for (;;) {
    expire_queued_packets(members);
    if (members.empty()) co_return result({});
    std::optional<std::vector<std::uint8_t>> frame;
    if (members.size() >= 2) {
      auto encoded = encode_frame(members);
      if (!encoded) co_return result(std::unexpected(std::move(encoded.error())));
      frame = std::move(*encoded);
    }
    const std::size_t encoded_count = members.size();
    expire_queued_packets(members);
    if (members.size() != encoded_count) continue;

    auto open_timer = metrics::send_phases::phase_cell(registry, Scope::UnmanagedQueuedTransport, Phase::QuicOpen);
    for (const auto& m : members) (void)trace_encrypted_envelope(connection_id, unsent_bytes(m), Stage::OpenStarted);
    auto opened = co_await common::rt::with_timer(connection.open_uni(), clock->sleep_until(clock->now() + kOpenBound));
    open_timer.finish(opened && *opened ? Outcome::Succeeded : Outcome::Failed);
    if (!opened) co_return result(std::unexpected(SendError::of(SendError::Kind::TimedOut, kStreamTimedOut)));
    if (!*opened) {
      co_return result(std::unexpected(SendError::of(SendError::Kind::Connection, opened->error().text())));
    }
    std::optional<GuardedStream> stream;  // reset with code 0 when this pass ends without handing it on
    stream.emplace(std::move(**opened));

    expire_queued_packets(members);
    if (members.size() != encoded_count) continue;
    const std::span<const std::uint8_t> bytes = frame ? std::span<const std::uint8_t>(*frame) : unsent_bytes(members[0]);
    const std::uint64_t stream_id = stream->stream().id().value;
    bool traced = false;
    for (std::size_t i = 0; i < members.size(); ++i) {
      traced |= trace_encrypted_envelope(connection_id, unsent_bytes(members[i]), Stage::StreamMember,
                                         StreamPosition{stream_id, i});
    }
    auto finished = co_await direct::write_stream_before_deadline(
        stream->stream(), bytes, std::nullopt, clock->now() + kWriteBound, kStreamTimedOut,
        traced ? StreamTraceContext(connection_id) : std::nullopt, Scope::UnmanagedQueuedTransport, Phase::QuicWrite,
        *clock);
    if (!finished) co_return result(std::unexpected(std::move(finished.error())));
    auto done = stream->release_finished();
    if (observer) quic_client::admit_recovery_sample(*observer, connection, std::move(done), bytes.size(), *finished, traced);
    for (const auto& m : members) registry.add_bytes(unsent_bytes(m).size());
    co_return result({});
  }
}

}  // namespace relay_lib::transport::batched_uni_sender
