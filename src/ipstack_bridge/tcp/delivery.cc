/*
 * Reports on TCP delivery accounting in two forms: an I/O error that names what failed, and one
 * structured log line with the counters of a finished group. The report only reads the snapshot it
 * is given.
 */
#include "ipstack_bridge/tcp/delivery.h"

#include <cerrno>
#include <string>
#include <vector>

#include "common/log.h"

namespace ipstack_bridge::tcp {

namespace delivery = ipstack::socket::tcp::delivery;

// Every kind maps to EIO, so callers can tell kinds apart only by the text after the colon.
common::IoError delivery_failure(delivery::DeliveryError kind) {
  return common::IoError(EIO, "TCP delivery accounting failed: " + std::string(delivery::to_string(kind)));
}

void delivery_report(const std::optional<delivery::DeliverySnapshot>& snapshot) {
  // Testing the level first avoids building the field list when the line would not be logged.
  if (!snapshot || !common::log::enabled(common::log::Level::Info, kDeliveryLogTarget)) return;
  const auto& s = *snapshot;
  std::vector<common::log::Field> fields;
  // Room for the fullest line: 14 fields are always present and 4 depend on optional values, so
  // the vector never regrows.
  fields.reserve(18);
  fields.emplace_back("delivered_bytes", s.delivered);
  fields.emplace_back("retransmitted_payload_bytes", s.retransmitted_bytes);
  fields.emplace_back("fast_retransmit_transitions", s.fast_retransmit_transitions);
  fields.emplace_back("timeout_retransmit_transitions", s.timeout_retransmit_transitions);
  fields.emplace_back("fast_retransmitted_payload_bytes", s.fast_retransmitted_bytes);
  fields.emplace_back("timeout_retransmitted_payload_bytes", s.timeout_retransmitted_bytes);
  fields.emplace_back("unclassified_retransmitted_payload_bytes", s.unclassified_retransmitted_bytes);
  // An absent timeout value leaves its field out, so a reader of the log can tell "not measured"
  // from 0.
  if (s.rto_last) fields.emplace_back("timeout_selected_rto_last_micros", s.rto_last->micros());
  if (s.rto_min) fields.emplace_back("timeout_selected_rto_min_micros", s.rto_min->micros());
  if (s.rto_max) fields.emplace_back("timeout_selected_rto_max_micros", s.rto_max->micros());
  fields.emplace_back("timeout_dispatch_overdue_max_micros", s.overdue_max.micros());
  fields.emplace_back("dsack_reports", s.dsack_reports);
  fields.emplace_back("dsack_reported_bytes", s.dsack_bytes);
  fields.emplace_back("recovery_counters_saturated", s.counters_saturated);
  fields.emplace_back("original_outstanding_bytes", s.outstanding);
  fields.emplace_back("bytes_per_second", s.bandwidth);
  // Left out in the same way when the snapshot holds no minimum round-trip time.
  if (s.min_rtt) fields.emplace_back("propagation_rtt_micros", s.min_rtt->micros());
  fields.emplace_back("target_bytes", s.target_bytes);
  common::log::emit_fields(common::log::Level::Info, kDeliveryLogTarget, "TCP delivery group stopped", std::move(fields));
}

}  // namespace ipstack_bridge::tcp
