/*
 * Counts the bytes and the waiting time of transmits on their way to the socket and logs the
 * totals as one debug event. on_generated stamps the start of a transmit, record_accept measures
 * each acceptance from that stamp, and full acceptance, a discard or a retirement clears it. The
 * record has room for one stamp, so a transmit has to reach its end before the next is generated,
 * or the remaining delays are measured from the wrong start.
 */
#include "quic/runtime/connection/udp_submission.h"

#include <algorithm>
#include <variant>
#include <vector>

#include "common/log.h"
#include "quic/core/congestion/convert.h"

namespace quic::runtime::connection::udp_submission {

namespace {

constexpr std::string_view kUdpSubmissionTarget = "quic::runtime::connection::udp_submission";
using core::congestion::sat_add;

void add(std::uint64_t& counter, std::uint64_t n) { counter = sat_add(counter, n); }

}  // namespace

void SubmissionRecord::on_generated(std::uint64_t size, core::Instant now) {
  generated_at = now;
  add(generated_transmits, 1);
  add(generated_bytes, size);
}

void SubmissionRecord::on_writable_pending() { add(writable_pending, 1); }

void SubmissionRecord::on_would_block() { add(would_block, 1); }

void SubmissionRecord::on_send_error_discard(std::uint64_t size, std::uint64_t accepted) {
  add(send_error_discarded_transmits, 1);
  // Bytes the socket already took are not lost, so only the rest counts: 6,000 bytes with 2,400
  // accepted adds 3,600 here and one to the partially accepted transmits.
  add(send_error_discarded_bytes, core::congestion::sat_sub(size, accepted));
  if (accepted > 0) add(send_error_partially_accepted_transmits, 1);
  // Ends the timing without adding a delay, so given-up transmits do not distort the
  // full-acceptance figures.
  generated_at.reset();
}

void SubmissionRecord::on_retired(std::uint64_t size, std::uint64_t accepted) {
  add(retired_buffered_transmits, 1);
  add(retired_buffered_bytes, core::congestion::sat_sub(size, accepted));
  if (accepted > 0) add(retired_partially_accepted_transmits, 1);
  generated_at.reset();
}

std::optional<SubmissionRecord> is_enabled(const core::congestion::Controller& controller) {
  if (!common::log::enabled(common::log::Level::Debug, kUdpSubmissionTarget)) return std::nullopt;
  if (!std::holds_alternative<core::congestion::PacingHint::Rate>(controller.pacing_hint().hint)) return std::nullopt;
  return SubmissionRecord{};
}

std::uint64_t delay_us(core::Instant from, core::Instant now) {
  // Also guards the unsigned subtraction below, which would wrap to a huge delay if now were
  // earlier.
  if (now <= from) return 0;
  // Whole seconds × 1,000,000 plus nanoseconds / 1,000 is the nanoseconds / 1,000; the
  // difference of two instants always fits in 64 unsigned bits.
  const std::uint64_t ns = static_cast<std::uint64_t>(now.time_since_epoch().count()) -
                           static_cast<std::uint64_t>(from.time_since_epoch().count());
  // Rounds down: 1,999 ns counts as 1 µs.
  return ns / 1'000;
}

void record_accept(SubmissionRecord& record, std::uint64_t accepted_total, std::uint64_t size,
                   std::uint64_t accepted_now, std::uint64_t datagrams, core::Instant now) {
  add(record.accepted_bytes, accepted_now);
  add(record.accepted_datagrams, datagrams);
  // With no stamp there is nothing to time; the acceptance then shows only in the byte and
  // datagram counters.
  if (!record.generated_at) return;
  const std::uint64_t u = delay_us(*record.generated_at, now);
  // The totals match only if nothing was accepted before this call. Take 6,000 bytes, of which
  // 2,400 go after 50 µs and 3,600 after 80 µs: the first call compares 2,400 with 2,400 and
  // records 50 as the first delay, the second compares 6,000 with 3,600 and skips this block.
  if (accepted_total == accepted_now) {
    add(record.first_accepted_transmits, 1);
    add(record.first_accept_from_drive_poll_total_us, u);
    record.first_accept_from_drive_poll_max_us = std::max(record.first_accept_from_drive_poll_max_us, u);
  }
  // Returning early keeps the stamp, so the final acceptance is still measured from generation: in
  // the example above, 80 µs and not 30. A transmit taken whole in one call passes through both
  // blocks with the same delay.
  if (accepted_total != size) {
    add(record.partial_accepts, 1);
    return;
  }
  add(record.fully_accepted_transmits, 1);
  add(record.full_accept_from_drive_poll_total_us, u);
  record.full_accept_from_drive_poll_max_us = std::max(record.full_accept_from_drive_poll_max_us, u);
  record.generated_at.reset();
}

void emit_residence(const SubmissionRecord& r) {
  // Checked again although is_enabled did so when the record was made, since the log level can
  // change in between.
  if (!common::log::enabled(common::log::Level::Debug, kUdpSubmissionTarget)) return;
  std::vector<common::log::Field> fields;
  if (r.stable_connection_id) fields.emplace_back("stable_connection_id", *r.stable_connection_id);
  // The event shows exactly the counters listed here, in this order, so a counter added to the
  // record also needs a row.
  const std::pair<const char*, std::uint64_t> counters[] = {
      {"generated_transmits", r.generated_transmits},
      {"generated_bytes", r.generated_bytes},
      {"accepted_bytes", r.accepted_bytes},
      {"accepted_datagrams", r.accepted_datagrams},
      {"first_accepted_transmits", r.first_accepted_transmits},
      {"first_accept_from_drive_poll_total_us", r.first_accept_from_drive_poll_total_us},
      {"first_accept_from_drive_poll_max_us", r.first_accept_from_drive_poll_max_us},
      {"fully_accepted_transmits", r.fully_accepted_transmits},
      {"full_accept_from_drive_poll_total_us", r.full_accept_from_drive_poll_total_us},
      {"full_accept_from_drive_poll_max_us", r.full_accept_from_drive_poll_max_us},
      {"partial_accepts", r.partial_accepts},
      {"writable_pending", r.writable_pending},
      {"would_block", r.would_block},
      {"send_error_discarded_transmits", r.send_error_discarded_transmits},
      {"send_error_discarded_bytes", r.send_error_discarded_bytes},
      {"send_error_partially_accepted_transmits", r.send_error_partially_accepted_transmits},
      {"retired_buffered_transmits", r.retired_buffered_transmits},
      {"retired_buffered_bytes", r.retired_buffered_bytes},
      {"retired_partially_accepted_transmits", r.retired_partially_accepted_transmits},
  };
  for (const auto& [name, value] : counters) fields.emplace_back(name, value);
  common::log::emit_fields(common::log::Level::Debug, kUdpSubmissionTarget, "UDP submission residence", std::move(fields));
}

}  // namespace quic::runtime::connection::udp_submission
