// The deadline-bounded write of one packet or batch on an opened unidirectional stream: all the
// bytes, then the stream's end, before the earlier of the sender's own deadline and the packet's
// signed one. A stream that is not finished is reset with code 0 on every other path, so a relay
// never takes half a packet for a whole one.
//
//   auto finished_at = co_await direct::write_stream_before_deadline(stream, bytes, expiry,
//       now + 5s, "batch sender stream timed out", context, Scope::UnmanagedQueuedTransport, Phase::QuicWrite);
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "common/result.h"
#include "common/rt/clock.h"
#include "common/rt/now_or_rest.h"
#include "quic/runtime/send_stream.h"
#include "relay_lib/metrics/send_phase_metrics.h"
#include "relay_lib/transport/batched_uni_sender/path_trace.h"
#include "relay_lib/transport/emission_gate.h"
#include "relay_lib/transport/send_error.h"

namespace quic::runtime {
class Connection;
}
namespace relay_lib::transport::completion_observer {
class CompletionObserver;
}

namespace relay_lib::transport::batched_uni_sender::direct {

using Instant = common::rt::Clock::Instant;

// The instant the stream's finish was accepted, or the failure (the caller's timeout text, the
// packet's expiry, the QUIC write or finish error).
boost::asio::awaitable<common::Result<Instant, SendError>> write_stream_before_deadline(
    quic::runtime::SendStream& stream, std::span<const std::uint8_t> bytes, std::optional<Instant> packet_deadline,
    Instant send_deadline, std::string_view timeout_text, StreamTraceContext trace, metrics::Scope scope,
    metrics::Phase phase, common::rt::Clock& clock = *common::rt::Clock::steady());

// write_stream_before_deadline's steps while none of them waits: the outcome, or none when the
// stream took only part of the bytes (`remaining` keeps the rest; the stream is left open for
// write_rest_before_deadline, which the caller must then run or reset the stream).
std::optional<common::Result<Instant, SendError>> write_stream_now(
    quic::runtime::SendStream& stream, std::span<const std::uint8_t>& remaining, std::optional<Instant> packet_deadline,
    Instant send_deadline, std::string_view timeout_text, const StreamTraceContext& trace, metrics::Scope scope,
    metrics::Phase phase, common::rt::Clock& clock);
// The write of the `remaining` rest of `bytes` bytes after write_stream_now took a part, as
// write_stream_before_deadline goes on.
boost::asio::awaitable<common::Result<Instant, SendError>> write_rest_before_deadline(
    quic::runtime::SendStream& stream, std::size_t bytes, std::span<const std::uint8_t> remaining,
    std::optional<Instant> packet_deadline, Instant send_deadline, std::string_view timeout_text,
    StreamTraceContext trace, metrics::Scope scope, metrics::Phase phase, common::rt::Clock& clock);

inline constexpr std::chrono::seconds kDirectOpenTimeout{5};
inline constexpr std::chrono::seconds kDirectWriteTimeout{5};
inline constexpr std::string_view kDirectTimedOut = "batch sender direct send timed out";

// What a direct send needs of its connection.
struct DirectConnection {
  const ::quic::runtime::Connection& connection;
  completion_observer::CompletionObserver& observer;
};

// One managed packet of a live session on a stream of its own: size and expiry checked, the
// reservation shrunk to the packet, a stream opened within 5 s (and before the packet's expiry),
// the reservation started, `session_is_current` asked once more, the packet written and the
// stream finished within another 5 s; the finished stream goes to recovery sampling. Failures are
// dynamic errors whose chain carries the SendError, the EmissionError or, when the live session
// was replaced, used up or expired before the write, SessionChanged. A stream that was opened and
// not finished is reset with code 0 on every path, also when the send itself is dropped; the
// reservation is released whatever happens.
boost::asio::awaitable<common::Result<void, common::Error>> send_packet(
    DirectConnection connection, std::span<const std::uint8_t> packet, std::optional<Instant> expiry,
    emission_gate::EmissionReservation reservation, const std::function<bool()>& session_is_current,
    metrics::Scope scope, common::rt::Clock& clock = *common::rt::Clock::steady());

// send_packet without a wait: nothing when a stream cannot be opened at once (the reservation is
// left with the caller, for send_packet); else the reservation is taken, and the outcome is given,
// or, when the stream took only part of the packet, the rest of the send, which keeps the stream
// (reset with code 0 unless finished) and refers to `packet`, `connection` and `clock` until it
// ends.
common::rt::NowOrRest<common::Result<void, common::Error>> send_packet_now(
    DirectConnection connection, std::span<const std::uint8_t> packet, std::optional<Instant> expiry,
    emission_gate::EmissionReservation& reservation, const std::function<bool()>& session_is_current,
    metrics::Scope scope, common::rt::Clock& clock);

}  // namespace relay_lib::transport::batched_uni_sender::direct
