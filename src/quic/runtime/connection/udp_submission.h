// The UDP-submission record of one connection: how long each outgoing transmit waits between
// its generation by the connection driver and its acceptance by the socket, and how transmits
// end (fully accepted, discarded after a local send error, or retired still buffered when the
// connection lets go of its I/O). It only describes: nothing reads it to decide anything.
//
//   auto record = udp_submission::is_enabled(controller);   // nullopt unless DEBUG and paced
//   record->on_generated(size, now);
//   udp_submission::record_accept(*record, accepted_so_far, size, n, datagrams, rt->now());
//   ...
//   udp_submission::emit_residence(*record);                 // once, at the final release
//
// Every counter saturates at the largest unsigned 64-bit value. The record is changed only with
// the connection's lock held, or at the final release when nothing else holds the connection.
#pragma once

#include <cstdint>
#include <optional>

#include "quic/core/congestion/controller.h"
#include "quic/core/time.h"

namespace quic::runtime::connection::udp_submission {

struct SubmissionRecord {
  std::optional<std::uint64_t> stable_connection_id;  // set when the last handle goes
  std::optional<core::Instant> generated_at;          // of the transmit being submitted

  std::uint64_t generated_transmits = 0;
  std::uint64_t generated_bytes = 0;
  std::uint64_t accepted_bytes = 0;
  std::uint64_t accepted_datagrams = 0;
  std::uint64_t first_accepted_transmits = 0;
  std::uint64_t first_accept_from_drive_poll_total_us = 0;
  std::uint64_t first_accept_from_drive_poll_max_us = 0;
  std::uint64_t fully_accepted_transmits = 0;
  std::uint64_t full_accept_from_drive_poll_total_us = 0;
  std::uint64_t full_accept_from_drive_poll_max_us = 0;
  std::uint64_t partial_accepts = 0;
  std::uint64_t writable_pending = 0;
  std::uint64_t would_block = 0;
  std::uint64_t send_error_discarded_transmits = 0;
  std::uint64_t send_error_discarded_bytes = 0;
  std::uint64_t send_error_partially_accepted_transmits = 0;
  std::uint64_t retired_buffered_transmits = 0;
  std::uint64_t retired_buffered_bytes = 0;
  std::uint64_t retired_partially_accepted_transmits = 0;

  // A transmit of `size` bytes obtained from the connection at the driver step's time `now`.
  void on_generated(std::uint64_t size, core::Instant now);
  // The socket was not writable while a transmit waited.
  void on_writable_pending();
  // The socket refused the send as would-block.
  void on_would_block();
  // The transmit of `size` bytes, `accepted` of them taken already, was given up after a local
  // send error.
  void on_send_error_discard(std::uint64_t size, std::uint64_t accepted);
  // The transmit was still buffered when the connection let go of its I/O.
  void on_retired(std::uint64_t size, std::uint64_t accepted);
};

// A record when DEBUG events of the target are enabled and the controller paces at a rate
// (BBRv3); otherwise none, for the connection's whole life.
std::optional<SubmissionRecord> is_enabled(const core::congestion::Controller& controller);

// `accepted_now` bytes covering `datagrams` datagrams were accepted; `accepted_total` is the
// transmit's accepted bytes so far (this acceptance included), `size` its whole size.
void record_accept(SubmissionRecord& record, std::uint64_t accepted_total, std::uint64_t size,
                   std::uint64_t accepted_now, std::uint64_t datagrams, core::Instant now);

// Whole microseconds from `from` to `now` (0 when `now` is earlier), saturating.
std::uint64_t delay_us(core::Instant from, core::Instant now);

// The DEBUG event "UDP submission residence" with every counter.
void emit_residence(const SubmissionRecord& record);

}  // namespace quic::runtime::connection::udp_submission
