/*
 * Works out what each send and receive phase gained since a baseline and logs one line per cell
 * that gained something. log_intervals takes a fresh Baseline and pairs its cells with the old
 * ones by position; interval subtracts each pair, and common_fields lays out the part both kinds
 * of line share. The registry is only read and the baseline is not changed, so each call measures
 * from whatever baseline it is given.
 */
#include "mesh_vpn/mesh/phase_summary.h"

#include <array>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/log.h"

namespace mesh_vpn::mesh::phase_summary {

namespace metrics = relay_lib::metrics;
namespace log = common::log;

namespace {

constexpr std::string_view kTarget = "mesh_vpn::mesh";

// The position is the phase index that receive_phase_name looks up, so index 2 gives
// VpnDataQueueResidence. The order must follow the registry's indices; a missing name would leave
// an empty entry without a compile error.
constexpr std::array<std::string_view, metrics::kReceivePhaseCount> kReceivePhaseNames = {
    "FrameCompleteToClassified",   "DownloadAdmissionCommit", "VpnDataQueueResidence",
    "AndroidTunBatchSpan",         "ClassifiedToAdmission",   "DownloadPacingWait",
    "AcceptedStreamToFrameComplete", "FrameCapacityWait",     "ReaderDispatchCapacitySaturated",
    "AcceptedStreamToReaderStart"};

// Position k names item k of every outcome's counters, so item 7 is logged as ip_packets.
// Reordering the names would put values under the wrong field.
constexpr std::array<std::string_view, metrics::kReceiveItemCount> kItemNames = {
    "frames",         "envelopes",  "encoded_bytes", "rejected_messages", "legacy_messages", "data_queue_items",
    "tun_writers",    "ip_packets", "ip_bytes",      "write_attempts",    "would_blocks"};

// Works on the PhaseCounts part alone, which lets both snapshot kinds use it. With wrapping 64-bit
// counters, a base of 2^64 - 2 and a current value of 3 still give 5.
void subtract(metrics::PhaseCounts& out, const metrics::PhaseCounts& now, const metrics::PhaseCounts& base) {
  out.succeeded = now.succeeded - base.succeeded;
  out.failed = now.failed - base.failed;
  out.cancelled = now.cancelled - base.cancelled;
  out.total_micros = now.total_micros - base.total_micros;
  // The maximum of an interval cannot be derived from two lifetime maxima, so the current one is
  // passed on and may date from before the baseline.
  out.lifetime_maximum_micros = now.lifetime_maximum_micros;
  for (std::size_t i = 0; i < metrics::kBucketCount; ++i) out.log2_micros[i] = now.log2_micros[i] - base.log2_micros[i];
  // An overflow from before the baseline still marks every interval measured against it.
  out.overflowed = now.overflowed || base.overflowed;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The room left is tested before adding, so the sum itself never wraps: with a at the maximum
  // minus 2, b = 2 gives the exact maximum and b = 5 is capped to it.
  return b > kMax - a ? kMax : a + b;
}

template <typename Array>
std::string bracketed(const Array& values) {
  // Puts a whole array into one text field: 1, 2, 3 becomes "[1, 2, 3]".
  return fmt::format("[{}]", fmt::join(values, ", "));
}

std::vector<log::Field> common_fields(const metrics::PhaseCounts& c) {
  return {{"observations", observations(c)},   {"succeeded", c.succeeded},
          {"failed", c.failed},                {"cancelled", c.cancelled},
          {"total_micros", c.total_micros},    {"lifetime_maximum_micros", c.lifetime_maximum_micros},
          {"log2_micros", bracketed(c.log2_micros)}};
}

}  // namespace

Baseline Baseline::take(const metrics::SendPhaseMetrics& registry) {
  // The two snapshots are read one after the other, so the send and receive halves can differ
  // slightly in time.
  return {metrics::send_phases::snapshot(registry), metrics::receive_phases::snapshot(registry)};
}

metrics::SendPhaseSnapshot interval(const metrics::SendPhaseSnapshot& now, const metrics::SendPhaseSnapshot& base) {
  // Starting from a copy of `now` carries over the scope and phase, which subtract does not touch.
  metrics::SendPhaseSnapshot out = now;
  subtract(out, now, base);
  return out;
}

metrics::ReceivePhaseSnapshot interval(const metrics::ReceivePhaseSnapshot& now,
                                       const metrics::ReceivePhaseSnapshot& base) {
  metrics::ReceivePhaseSnapshot out = now;
  subtract(out, now, base);
  for (std::size_t o = 0; o < metrics::kOutcomeCount; ++o)
    for (std::size_t i = 0; i < metrics::kReceiveItemCount; ++i)
      out.counters[o][i] = now.counters[o][i] - base.counters[o][i];
  return out;
}

std::uint64_t observations(const metrics::PhaseCounts& c) {
  std::uint64_t sum = c.succeeded;
  for (std::uint64_t v : {c.failed, c.cancelled}) sum = saturating_add(sum, v);
  return sum;
}

// at() throws std::out_of_range for an index beyond the table instead of reading past it.
std::string_view receive_phase_name(std::size_t index) { return kReceivePhaseNames.at(index); }

void log_intervals(const Baseline& baseline, const metrics::SendPhaseMetrics& registry) {
  const auto now = Baseline::take(registry);
  // Bounded by both sizes, so an empty or shorter baseline leaves the unmatched cells out of the
  // log.
  for (std::size_t i = 0; i < now.send.size() && i < baseline.send.size(); ++i) {
    const auto d = interval(now.send[i], baseline.send[i]);
    // The sum saturates rather than wraps, so it is 0 only when succeeded, failed and cancelled
    // are all 0.
    if (observations(d) == 0) continue;
    std::vector<log::Field> fields{{"scope", metrics::scope_name(d.scope)}, {"phase", metrics::phase_name(d.phase)}};
    for (auto& f : common_fields(d)) fields.push_back(std::move(f));
    // Appended here rather than in common_fields so that it stays the last field of both lines;
    // the receive line puts its item counters in between.
    fields.emplace_back("overflowed", d.overflowed);
    log::emit_fields(log::Level::Info, kTarget, "VPN process send phase approximate interval summary", std::move(fields));
  }
  for (std::size_t i = 0; i < now.receive.size() && i < baseline.receive.size(); ++i) {
    const auto d = interval(now.receive[i], baseline.receive[i]);
    if (observations(d) == 0) continue;
    std::vector<log::Field> fields{{"phase", receive_phase_name(d.index)}};
    for (auto& f : common_fields(d)) fields.push_back(std::move(f));
    // Each item field counts the phase's observations of every outcome; the vectors then give it
    // per outcome.
    for (std::size_t k = 0; k < metrics::kReceiveItemCount; ++k) {
      std::uint64_t total = 0;
      // Outcome counts of 2, 1 and 0 for an item give a total of 3; a sum too large for 64 bits
      // stays at the maximum.
      for (const auto& per_outcome : d.counters) total = saturating_add(total, per_outcome[k]);
      fields.emplace_back(kItemNames[k], total);
    }
    fields.emplace_back("succeeded_counters", bracketed(d.counters_of(metrics::Outcome::Succeeded)));
    fields.emplace_back("failed_counters", bracketed(d.counters_of(metrics::Outcome::Failed)));
    fields.emplace_back("cancelled_counters", bracketed(d.counters_of(metrics::Outcome::Cancelled)));
    fields.emplace_back("overflowed", d.overflowed);
    log::emit_fields(log::Level::Info, kTarget, "VPN process receive phase approximate interval summary",
                   std::move(fields));
  }
}

}  // namespace mesh_vpn::mesh::phase_summary
