// The connection's side of stream pacing admission: the send quantum that bounds the stream bytes
// accepted but never yet packetized, and the pacer input a congestion controller's hint stands
// for. The operations themselves (activation, the admission step and refresh, the budget, the next
// admitted writer, the idle hold) are Connection members defined in admission.cc.
//
//   auto input = quic::core::pacing_input(cc.pacing_hint(), path.rtt.current(), cc.window());
//   std::uint64_t q = quic::core::send_quantum(cc.pacing_hint(), cc.window(), path.rtt.current(), mtu, pacer);
//   // a 10,000,000 bytes/s rate at MTU 1,200 gives 20,000 bytes (2 ms of sending)
#pragma once

#include <cstdint>

#include "quic/core/congestion/controller.h"
#include "quic/core/pacing/rate_limiter.h"
#include "quic/core/time.h"

namespace quic::core {

// What the pacer paces from: a `Rate` hint's rate; else the window over the hint's own interval
// (flagged as the controller's request) or over the path RTT.
pacing::PacingInput pacing_input(const congestion::PacingHint& hint, Duration path_rtt, std::uint64_t window);

// The send quantum at MTU `mtu`: with a rate R, R x 2 ms held within [10, 256] MTU (R x 10 ms, at
// least one MTU, when 2 ms are below 10 MTU); else window x 2 ms / RTT held within [10, 256] MTU.
// While the pacer holds admitted bytes back for an idle refill (and its window and MTU still
// stand), its tokens count as well, up to 256 MTU.
std::uint64_t send_quantum(const congestion::PacingHint& hint, std::uint64_t window, Duration path_rtt,
                           std::uint16_t mtu, const pacing::RateLimiter& pacer);

// The pacer holds an idle refill back (its idle-hold deadline lies after its last refill).
bool pacer_holding(const pacing::RateLimiter& pacer);

}  // namespace quic::core
