// The index of a stream direction in the connection's by-direction arrays (its stream budget and
// incoming-stream wakers): bidirectional 0, unidirectional 1.
//
//   state.stream_budget[quic::runtime::direction_index(core::Dir::Uni)].register_waker(waker);
#pragma once

#include <cstddef>

#include "quic/core/stream_id.h"

namespace quic::runtime {

inline std::size_t direction_index(core::Dir dir) { return dir == core::Dir::Bi ? 0 : 1; }

}  // namespace quic::runtime
