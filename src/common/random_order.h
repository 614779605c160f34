// Draws for choosing among equals: which of several ready sources a loop looks at first, so that
// none starves another. A generator of the calling thread, seeded once from the crypto random
// source (common/random.h), that costs a few instructions where a pass through the crypto source
// costs microseconds; a loop that turns once a packet draws on every turn.
//
//   const auto start = common::random::order_u64() % 4;   // the first of four sources to look at
//
// Never for keys, nonces, tokens, identifiers or anything a peer must not guess: those come from
// common::random::fill and u64.
#pragma once

#include <cstdint>

namespace common::random {

std::uint64_t order_u64();

}  // namespace common::random
