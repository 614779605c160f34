/*
 * Traces, warns about and counts the outcome of device writes. The fingerprint from
 * `BatchTrace::started` is handed to `returned`, which ties the two trace lines together; an empty
 * one silences the second. `account` gathers accepted packets in the batch's own counters, and
 * `finish_batch` adds these to the shared runtime totals.
 */
#include "mesh_vpn/service/packet_path.h"

#include <string>

#include "common/blake3.h"
#include "common/hex.h"
#include "common/log_limit.h"
#include "mesh_vpn/status.h"
#include "relay_lib/telemetry/packet_path.h"

namespace mesh_vpn::service {

namespace {

namespace trace = relay_lib::telemetry::packet_path;

}  // namespace

void warn_limited(std::string_view message, std::vector<common::log::Field> fields, std::string_view target) {
  // One limiter for all callers, kept for the life of the process, so its state carries over from
  // batch to batch.
  static common::log_limit::LogLimit limit;
  limit.emit(common::log::Level::Warn, target, message, message, std::move(fields));
}

namespace packet_path {

std::optional<std::array<std::uint8_t, 32>> BatchTrace::started(std::size_t member, std::span<const std::uint8_t> packet) {
  if (!trace::enabled()) return std::nullopt;
  auto fingerprint = trace::trace_envelope(packet);
  if (!fingerprint) return std::nullopt;
  auto stamp = trace::record_stage();
  if (!stamp) return std::nullopt;
  // Hashes the frame at most once per batch, and only when a trace line is really going to be
  // written.
  if (!digest_) digest_ = common::hex::encode(common::Blake3::hash(frame_));
  common::log::trace(trace::kTarget, "",
                     {{"trace_sequence", stamp->trace_sequence},
                      {"trace_us", stamp->trace_us},
                      {"stage", "vpn_device_write_started"},
                      {"batch_digest", *digest_},
                      {"packet_fingerprint", common::hex::encode(*fingerprint)},
                      {"member_index", member},
                      {"packet_bytes", packet.size()}});
  return fingerprint;
}

void BatchTrace::returned(const std::optional<std::array<std::uint8_t, 32>>& fingerprint,
                          const common::Result<bool, VpnError>& delivered) {
  if (!fingerprint) return;
  auto stamp = trace::record_stage();
  if (!stamp) return;
  // The error case is tested first, since `*delivered` may be read only when a value is there.
  const std::string_view outcome = !delivered ? "failed" : *delivered ? "accepted" : "refused";
  common::log::trace(trace::kTarget, "",
                     {{"trace_sequence", stamp->trace_sequence},
                      {"trace_us", stamp->trace_us},
                      {"stage", "vpn_device_write_returned"},
                      {"packet_fingerprint", common::hex::encode(*fingerprint)},
                      {"outcome", outcome}});
}

void refused(status::VpnRuntimeState& runtime, std::string_view message, const VpnError& error) {
  runtime.record_activity();
  warn_limited(message, {{"error", error.text()}});
}

void account(status::VpnRuntimeState& runtime, BatchCounters& counters, std::size_t length,
             const common::Result<bool, VpnError>& delivered) {
  // Accepted packets of 100 and 60 bytes and a refused one of 40 add 2 packets and 160 bytes. A
  // plain `false` records activity without a warning; only an error is logged.
  if (delivered && *delivered) {
    counters.packets += 1;
    counters.bytes += length;
    return;
  }
  runtime.record_activity();
  if (!delivered) warn_limited("Home packet delivery rejected", {{"error", delivered.error().text()}});
}

void finish_batch(status::VpnRuntimeState& runtime, const BatchCounters& counters) {
  // Adds the whole tally, so call it once per set of counters. The relaxed adds are separate: a
  // reader may see the new packet count beside the old byte count.
  runtime.packets_received.fetch_add(counters.packets, std::memory_order_relaxed);
  runtime.bytes_received.fetch_add(counters.bytes, std::memory_order_relaxed);
  runtime.notify_activity();
}

}  // namespace packet_path
}  // namespace mesh_vpn::service
