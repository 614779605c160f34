// The send-phase and receive-phase pictures of one mesh engine's life: the engine keeps the
// process-wide telemetry as it was at its start (the baseline), and its stop logs, per phase that
// saw anything since, the difference between now and that baseline.
//
//   auto baseline = phase_summary::Baseline::take();        // at engine start
//   ...
//   phase_summary::log_intervals(baseline);                 // at every stop, against the same baseline
//
// The registry is read while other tasks record into it, so the intervals are approximate.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "relay_lib/metrics/send_phase_metrics.h"

namespace mesh_vpn::mesh::phase_summary {

// The snapshots of the registry taken at one moment: 72 send cells (scope-major), 10 receive cells.
struct Baseline {
  std::vector<relay_lib::metrics::SendPhaseSnapshot> send;
  std::vector<relay_lib::metrics::ReceivePhaseSnapshot> receive;
  static Baseline take(const relay_lib::metrics::SendPhaseMetrics& metrics = relay_lib::metrics::SendPhaseMetrics::global());
};

// `now` minus `base`, counter by counter with wrapping subtraction; the lifetime maximum and the
// names are `now`'s, `overflowed` is either's.
relay_lib::metrics::SendPhaseSnapshot interval(const relay_lib::metrics::SendPhaseSnapshot& now,
                                               const relay_lib::metrics::SendPhaseSnapshot& base);
relay_lib::metrics::ReceivePhaseSnapshot interval(const relay_lib::metrics::ReceivePhaseSnapshot& now,
                                                  const relay_lib::metrics::ReceivePhaseSnapshot& base);
// succeeded + failed + cancelled, saturating.
std::uint64_t observations(const relay_lib::metrics::PhaseCounts& counts);

// The receive phase's name by its index (0..9).
std::string_view receive_phase_name(std::size_t index);

// Logs INFO "VPN process send phase approximate interval summary" for each send cell and "VPN
// process receive phase approximate interval summary" for each receive cell with observations in
// the interval since `baseline` (target mesh_vpn::mesh); cells without any are skipped.
void log_intervals(const Baseline& baseline,
                   const relay_lib::metrics::SendPhaseMetrics& metrics = relay_lib::metrics::SendPhaseMetrics::global());

}  // namespace mesh_vpn::mesh::phase_summary
