// Stream pacing admission, the connection's side: the send quantum, activation, the admission step
// that keeps the pacer in step with what is queued, the refresh that settles the accounting, the
// budget and the wake-up of blocked writers, and the idle hold of the pacer.
#include "quic/core/connection/admission.h"

#include <algorithm>

#include "common/result.h"
#include "quic/core/connection/connection.h"

namespace quic::core {

pacing::PacingInput pacing_input(const congestion::PacingHint& hint, Duration path_rtt, std::uint64_t window) {
  if (const auto* rate = std::get_if<congestion::PacingHint::Rate>(&hint.hint)) {
    return pacing::PacingInput::rate(rate->bytes_per_second);
  }
  if (const auto* interval = std::get_if<congestion::PacingHint::WindowRtt>(&hint.hint)) {
    // An interval hint without its own RTT falls back to the path's, yet still counts as the
    // controller's request.
    return pacing::PacingInput::window_rtt(interval->rtt.value_or(path_rtt), window, true);
  }
  return pacing::PacingInput::window_rtt(path_rtt, window, false);
}

bool pacer_holding(const pacing::RateLimiter& pacer) {
  // Without a deadline nothing is held; a deadline equal to the last refill does not hold either.
  return pacer.next_due() && *pacer.next_due() > pacer.last_refill();
}

// A window of 120,000 bytes over a 50 ms RTT gives 4,800 bytes per 2 ms, which the lower bound of
// 10 MTU raises to 12,000 at MTU 1,200.
std::uint64_t send_quantum(const congestion::PacingHint& hint, std::uint64_t window, Duration path_rtt,
                           std::uint16_t mtu, const pacing::RateLimiter& pacer) {
  // The bucket size of the pacer is the same bound: the bytes of 2 ms (10 ms at low rates).
  std::uint64_t quantum = pacing_input(hint, path_rtt, window).capacity(mtu);
  // Held tokens were gathered for a certain window and MTU; a smaller window or another MTU means
  // they no longer count. At MTU 1,200 the cap is 307,200 bytes.
  if (pacer_holding(pacer) && window >= pacer.capacity_window() && mtu == pacer.mtu()) {
    quantum = std::min(std::max(quantum, pacer.tokens()), 256 * std::uint64_t{mtu});
  }
  return quantum;
}

std::uint64_t Connection::pacing_quantum() const {
  return send_quantum(path.congestion->pacing_hint(), path.congestion->window(), path.rtt.current(),
                      path.mtud.current_mtu, path.pacing);
}

// The pacer's flag is set only after the streams accept activation, so a refusal leaves the pacer
// unchanged.
common::Result<void, streams::PacingAdmissionError> Connection::activate_pacing_admission() {
  if (state.is_closed()) return std::unexpected(streams::PacingAdmissionError::ConnectionClosed);
  if (auto r = streams.activate_admission(false, pacing_quantum()); !r) return r;
  path.pacing.admission_active = true;
  return {};
}

// Returns a copy with a freshly computed quantum, as the stored one dates from the last
// settlement.
std::optional<AdmissionSnapshot> Connection::admission_snapshot() const {
  if (!streams.admission) return std::nullopt;
  AdmissionSnapshot snapshot = *streams.admission;
  snapshot.pacing_quantum_bytes = pacing_quantum();
  return snapshot;
}

void Connection::kill_on_accounting_fault() {
  if (auto e = streams::never_first_packetized_check(streams, state.is_closed())) {
    kill(ConnectionError::transport(std::move(*e)));
  }
}

// Run before the budget or the next writer is read, so that both see a quantum matching the
// current window, RTT and MTU.
void Connection::settle_never_first_packetized() {
  kill_on_accounting_fault();
  if (streams.admission) streams.admission->pacing_quantum_bytes = pacing_quantum();
}

void Connection::run_admission_step(Instant now) {
  const congestion::PacingHint hint = path.congestion->pacing_hint();
  const bool rate = std::holds_alternative<congestion::PacingHint::Rate>(hint.hint);
  const auto& index = streams.blocked_writers;
  const auto& model = streams.admission;
  // False without admission, so the window-based refill and the deferred idle report below both
  // require it to be active.
  const bool count_zero = model && model->never_first_packetized_stream_bytes == std::uint64_t{0};
  if (rate) {
    // With a rate hint, idle time earns tokens only when nothing is queued and admission keeps no
    // writer waiting. The refill precedes set_input, so it runs under the input that applied until
    // now.
    if (!anything_to_send() && (!model || index.pacing_only_total() == 0)) path.pacing.refill(now);
  } else if (count_zero && index.pacing_only_total() == 0) {
    path.pacing.refill(now);
  }
  const std::uint64_t window = path.congestion->window();
  path.pacing.set_input(now, window, path.mtud.current_mtu, pacing_input(hint, path.rtt.current(), window));

  // An idle report held back while admission held data goes out once nothing is held any more.
  if (app_limited == AppLimitedState::Deferred && count_zero &&
      (index.pacing_only_total() == 0 || (!rate && !pacer_holding(path.pacing)))) {
    app_limited = AppLimitedState::Limited;
    path.congestion->on_app_limited_since(now);
  }
}

// A rate hint holds waiting writers by itself; a window-based hint does so only during the pacer's
// idle hold.
bool Connection::admission_holds() const {
  if (!streams.admission || streams.blocked_writers.pacing_only_total() == 0) return false;
  return std::holds_alternative<congestion::PacingHint::Rate>(path.congestion->pacing_hint().hint) ||
         pacer_holding(path.pacing);
}

void Connection::arm_admission_idle_hold() {
  if (!streams.admission || streams.blocked_writers.pacing_only_linked() == 0) return;
  path.pacing.schedule_admission_refill();
}

void Connection::advance_pacing(Instant now) {
  path.pacing.refill(now);
  settle_never_first_packetized();
}

// The admission step runs while the stream's node is still counted. A node that is still linked
// stays, because its writer is still waiting.
void Connection::release_stream_admission(Instant now, StreamId id) {
  run_admission_step(now);
  if (const auto* node = streams.blocked_writers.node(id); node && !node->linked) streams.blocked_writers.remove(id);
  settle_never_first_packetized();
}

// Unlike a release, the node goes first, linked or not, so the admission step no longer counts
// this stream.
void Connection::withdraw_stream_admission(Instant now, StreamId id) {
  if (streams.admission) {
    streams.blocked_writers.remove(id);
    if (streams::SendHalf* half = streams.find_send_half(id)) half->connection_blocked = false;
  }
  run_admission_step(now);
  settle_never_first_packetized();
}

// Settling comes first because an accounting fault kills the connection there; the closed check
// then turns the budget to 0.
std::uint64_t Connection::admission_has_budget() {
  settle_never_first_packetized();
  if (state.is_closed() || !streams.admission || !streams.admission->intact()) return 0;
  return streams.write_limit().effective;
}

// The same order applies: after a fault found while settling, no stream is offered.
std::optional<StreamId> Connection::next_admitted_stream() {
  settle_never_first_packetized();
  if (state.is_closed()) return std::nullopt;
  return streams.next_indexed_writable();
}

common::Result<std::uint64_t, streams::SampleRefusal> Connection::register_transmission_sample(StreamId id,
                                                                                             Instant now) {
  return streams.register_sample(id, now, path.in_flight_bytes, path.congestion->window(), path.rtt.current());
}

}  // namespace quic::core
