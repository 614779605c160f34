// Stream pacing admission: once a connection turns it on, writes only take as much new stream
// data as the pacing budget (`pacing_quantum_bytes`) leaves after the bytes already accepted but
// never yet put in a packet. UnsentAdmissionStats keeps that never-first-packetized count and
// the counters of refused and limited writes; an accounting mismatch faults it for good, which
// stops every later write and makes the connection close itself.
//
//   auto& a = *table.admission;
//   a.accept_write(w);           // a write took w bytes
//   a.first_packetized(p);       // p of them went into a packet for the first time
//   if (auto e = streams::never_first_packetized_check(table, closed)) close(*e);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error_format.h"

namespace quic::core::streams {

enum class AccountingFault : std::uint8_t { Overflow = 0, Underflow = 1 };
std::string_view debug_string(AccountingFault f);  // "Overflow", "Underflow"

enum class PacingAdmissionError : std::uint8_t { ConnectionClosed, DataAlreadyAccepted };
// "connection is closed", "stream data was accepted before pacing admission activation"
std::string_view text(PacingAdmissionError e);

struct UnsentAdmissionStats {
  std::optional<std::uint64_t> never_first_packetized_stream_bytes = 0;  // absent once faulted
  std::uint64_t peak_never_first_packetized_stream_bytes = 0;
  std::uint64_t pacing_quantum_bytes = 0;
  std::uint64_t pacing_budget_limited_writes = 0;
  std::uint64_t pacing_budget_blocked_writes = 0;
  std::uint64_t peer_connection_credit_blocked_writes = 0;
  std::uint64_t local_send_window_blocked_writes = 0;
  std::uint64_t first_packetized_stream_bytes = 0;
  std::uint64_t discarded_never_packetized_stream_bytes = 0;
  std::uint64_t blocked_writer_index_pops = 0;
  std::uint64_t indexed_writable_events = 0;
  bool counter_overflowed = false;
  std::optional<AccountingFault> accounting_fault;

  bool intact() const { return never_first_packetized_stream_bytes.has_value(); }
  // Adds one to `counter`, saturating and then marking the overflow.
  void count(std::uint64_t& counter) { add(counter, 1); }
  void add(std::uint64_t& counter, std::uint64_t n);

  // Accounting rules: a write accepted `w` bytes; `p` bytes were packetized for the first time;
  // `n` never-packetized bytes were dropped (a reset, a discarded 0-RTT stream).
  void accept_write(std::uint64_t w);
  void first_packetized(std::uint64_t p);
  void discard(std::uint64_t n);
  // At connection close: an intact count moves into the discarded total.
  void close();

  friend bool operator==(const UnsentAdmissionStats&, const UnsentAdmissionStats&) = default;
};

// "UnsentAdmissionStats { never_first_packetized_stream_bytes: Some(0), ... }", fields in order.
std::string debug_string(const UnsentAdmissionStats& s);

}  // namespace quic::core::streams

template <>
inline constexpr bool common::kFormatsAsText<quic::core::streams::PacingAdmissionError> = true;
