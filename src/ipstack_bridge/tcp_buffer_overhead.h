// tcp_buffer_overhead: the bookkeeping octets charged for one TCP buffer of n octets, beside the
// buffer itself: a fixed 776 plus 80 for every started 49,152-octet span the delivery model may
// track over it. The capacity budgets add it to a socket's buffer bytes.
//
//   tcp_buffer_overhead(0) == 776;  tcp_buffer_overhead(819'200) == 2'136;   // 17 spans
#pragma once

#include <cstddef>

namespace ipstack_bridge {

constexpr std::size_t tcp_buffer_overhead(std::size_t n) {
  constexpr std::size_t kSpan = 49'152;
  // n / kSpan + (n % kSpan != 0) cannot overflow where (n + kSpan − 1) / kSpan would.
  return 776 + 80 * (n / kSpan + (n % kSpan != 0 ? 1 : 0));
}

}  // namespace ipstack_bridge
