// The deadline-bounded write of one packet or batch on an opened unidirectional stream: all the
// bytes, then the stream's end, before the earlier of the sender's own deadline and the packet's
// signed one. A stream that is not finished is reset with code 0 on every other path, so a relay
// never takes half a packet for a whole one.
//
//   auto finished_at = co_await direct::write_stream_before_deadline(stream, bytes, expiry,
//       now + 5s, "batch sender stream timed out", context, Scope::UnmanagedQueuedTransport, Phase::QuicWrite);
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/rt/clock.h"
#include "quic/runtime/send_stream.h"
#include "relay_lib/metrics/send_phase_metrics.h"
#include "relay_lib/transport/batched_uni_sender/path_trace.h"
#include "relay_lib/transport/send_error.h"

namespace relay_lib::transport::batched_uni_sender::direct {

using Instant = common::rt::Clock::Instant;

// The instant the stream's finish was accepted, or the failure (the caller's timeout text, the
// packet's expiry, the QUIC write or finish error).
boost::asio::awaitable<std::expected<Instant, SendError>> write_stream_before_deadline(
    quic::runtime::SendStream& stream, std::span<const std::uint8_t> bytes, std::optional<Instant> packet_deadline,
    Instant send_deadline, std::string_view timeout_text, StreamTraceContext trace, metrics::Scope scope,
    metrics::Phase phase, common::rt::Clock& clock = *common::rt::Clock::steady());

}  // namespace relay_lib::transport::batched_uni_sender::direct
