/*
 * Tracks how many accepted stream bytes have not yet been put in a packet. Accepted writes raise
 * the count; first packetization, discards and close lower it, and the last three also feed
 * running totals. A step that would overflow or underflow empties the count and records the first
 * fault, and no method here restores it.
 */
#include "quic/core/streams/admission.h"

#include <fmt/format.h>

#include "quic/core/congestion/convert.h"

namespace quic::core::streams {

std::string_view debug_string(AccountingFault f) { return f == AccountingFault::Overflow ? "Overflow" : "Underflow"; }

std::string_view text(PacingAdmissionError e) {
  return e == PacingAdmissionError::ConnectionClosed ? "connection is closed"
                                                     : "stream data was accepted before pacing admission activation";
}

void UnsentAdmissionStats::add(std::uint64_t& counter, std::uint64_t n) {
  const std::uint64_t sum = congestion::sat_add(counter, n);
  // Saturation shows as a smaller step than asked: a counter 1 below the maximum, raised by 5,
  // moves by 1, so the flag is set.
  if (sum - counter != n) counter_overflowed = true;
  counter = sum;
}

void UnsentAdmissionStats::accept_write(std::uint64_t w) {
  if (!intact()) {
    // An earlier fault keeps its kind; Overflow is recorded only if the count is absent without
    // one.
    if (!accounting_fault) accounting_fault = AccountingFault::Overflow;
    return;
  }
  const std::uint64_t now = *never_first_packetized_stream_bytes;
  // Compares against the room left, because now + w would wrap before it could be tested.
  if (now > ~std::uint64_t{0} - w) {
    never_first_packetized_stream_bytes.reset();
    if (!accounting_fault) accounting_fault = AccountingFault::Overflow;
    return;
  }
  never_first_packetized_stream_bytes = now + w;
  if (now + w > peak_never_first_packetized_stream_bytes) peak_never_first_packetized_stream_bytes = now + w;
}

void UnsentAdmissionStats::first_packetized(std::uint64_t p) {
  if (intact() && *never_first_packetized_stream_bytes >= p) {
    *never_first_packetized_stream_bytes -= p;
  } else {
    // More bytes packetized than were outstanding, for example 500 against a count of 300, means
    // the count can no longer be relied on, so it is emptied rather than clamped to zero.
    never_first_packetized_stream_bytes.reset();
    if (!accounting_fault) accounting_fault = AccountingFault::Underflow;
  }
  // The total grows even after a fault, so it does not depend on the count being intact.
  add(first_packetized_stream_bytes, p);
}

void UnsentAdmissionStats::discard(std::uint64_t n) {
  if (intact() && *never_first_packetized_stream_bytes >= n) {
    *never_first_packetized_stream_bytes -= n;
  } else {
    never_first_packetized_stream_bytes.reset();
    if (!accounting_fault) accounting_fault = AccountingFault::Underflow;
  }
  add(discarded_never_packetized_stream_bytes, n);
}

void UnsentAdmissionStats::close() {
  // A faulted count has no amount to move. Closing twice is harmless to the total, since the
  // second call adds zero.
  if (!intact()) return;
  add(discarded_never_packetized_stream_bytes, *never_first_packetized_stream_bytes);
  never_first_packetized_stream_bytes = 0;
}

std::string debug_string(const UnsentAdmissionStats& s) {
  auto opt = [](const auto& v) { return v ? fmt::format("Some({})", *v) : std::string("None"); };
  return fmt::format(
      "UnsentAdmissionStats {{ never_first_packetized_stream_bytes: {}, peak_never_first_packetized_stream_bytes: {}, "
      "pacing_quantum_bytes: {}, pacing_budget_limited_writes: {}, pacing_budget_blocked_writes: {}, "
      "peer_connection_credit_blocked_writes: {}, local_send_window_blocked_writes: {}, "
      "first_packetized_stream_bytes: {}, discarded_never_packetized_stream_bytes: {}, blocked_writer_index_pops: {}, "
      "indexed_writable_events: {}, counter_overflowed: {}, accounting_fault: {} }}",
      opt(s.never_first_packetized_stream_bytes), s.peak_never_first_packetized_stream_bytes, s.pacing_quantum_bytes,
      s.pacing_budget_limited_writes, s.pacing_budget_blocked_writes, s.peer_connection_credit_blocked_writes,
      s.local_send_window_blocked_writes, s.first_packetized_stream_bytes, s.discarded_never_packetized_stream_bytes,
      s.blocked_writer_index_pops, s.indexed_writable_events, s.counter_overflowed,
      s.accounting_fault ? fmt::format("Some({})", debug_string(*s.accounting_fault)) : std::string("None"));
}

}  // namespace quic::core::streams
