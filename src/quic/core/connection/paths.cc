/*
 * Builds and updates the sending state of a network path. A path starts either from the settings
 * or from its predecessor, can have its recovery state restarted in place, and counts its flight
 * through paired add and remove calls. The loss thresholds and the response queue are independent
 * of that state and of each other.
 */
#include "quic/core/connection/paths.h"

#include <algorithm>

#include "common/log.h"
#include "quic/core/congestion/convert.h"

namespace quic::core {
namespace {

namespace log = common::log;
constexpr std::string_view kPathsTarget = "quic::core::connection::paths";

std::uint16_t base_mtu(const TransportConfig& settings) { return std::max(settings.initial_mtu, settings.min_mtu); }

std::unique_ptr<congestion::Controller> build_controller(const TransportConfig& settings, Instant now) {
  auto factory = settings.congestion_controller_factory ? settings.congestion_controller_factory
                                                        : default_controller_factory();
  return congestion::ControllerFactory::build(std::move(factory), now, base_mtu(settings));
}

}  // namespace

PathState PathState::make(const SocketAddress& remote, bool allow_mtud,
                          std::optional<std::uint16_t> peer_max_udp_payload_size, std::uint64_t generation,
                          Instant now, const TransportConfig& settings) {
  auto controller = build_controller(settings, now);
  // Read before the controller is moved away: the initializers run in order, and pacing comes
  // after congestion.
  const std::uint64_t window = controller->initial_window();
  const std::uint16_t base = base_mtu(settings);
  return PathState{
      .remote = remote,
      .rtt = RttEstimate(settings.initial_rtt, settings.adaptive_loss_thresholds.has_value()),
      .congestion = std::move(controller),
      // The pacer is sized for the base MTU, not for a possibly smaller current_mtu.
      .pacing = pacing::RateLimiter(now, settings.initial_rtt, window, base),
      .generation = generation,
      .mtud = MtuSearch(settings.initial_mtu, settings.min_mtu, peer_max_udp_payload_size, allow_mtud,
                        settings.mtu_discovery),
  };
}

PathState PathState::inherit(const SocketAddress& remote, const PathState& previous, std::uint64_t generation,
                             Instant now) {
  auto controller = previous.congestion->clone_box();
  // Runs before window() is read, so the pacer is sized by the window after the reset. Members not
  // named below take their defaults: the new path is unvalidated and its amplification counters
  // start at zero.
  controller->on_path_reset(now);
  const std::uint64_t window = controller->window();
  return PathState{
      .remote = remote,
      .rtt = previous.rtt,
      .congestion = std::move(controller),
      .pacing = pacing::RateLimiter(now, previous.rtt.current(), window, previous.mtud.current_mtu),
      .generation = generation,
      .mtud = previous.mtud,
  };
}

void PathState::reset(Instant now, const TransportConfig& settings, std::uint64_t new_generation) {
  in_flight_bytes = 0;
  in_flight_ack_eliciting = 0;
  first_packet.reset();
  generation = new_generation;
  rtt = RttEstimate(settings.initial_rtt, settings.adaptive_loss_thresholds.has_value());
  congestion = build_controller(settings, now);
  mtud.reset(settings.initial_mtu, settings.min_mtu);
}

void PathState::add_in_flight(std::uint16_t size, bool ack_eliciting) {
  in_flight_bytes = congestion::sat_add(in_flight_bytes, size);
  if (ack_eliciting) in_flight_ack_eliciting = congestion::sat_add(in_flight_ack_eliciting, 1);
}

// Expects the size and flag that were given to add_in_flight; saturation stops the counters at
// zero, where a plain subtraction would wrap.
void PathState::remove_in_flight(std::uint16_t size, bool ack_eliciting) {
  in_flight_bytes = congestion::sat_sub(in_flight_bytes, size);
  if (ack_eliciting) in_flight_ack_eliciting = congestion::sat_sub(in_flight_ack_eliciting, 1);
}

bool LossThresholds::adapt(std::uint64_t packet_number, Instant sent, bool grow_packet_threshold,
                           std::uint64_t largest_acked, Duration rtt, Instant now) {
  const LossThresholds before = *this;
  if (grow_packet_threshold && largest_acked > packet_number) {
    // If packet 12 was spurious and 20 is the largest acknowledged, the threshold becomes at least
    // 20 - 12 + 1 = 9.
    packet_threshold = std::max(packet_threshold, congestion::sat_add(largest_acked - packet_number, 1));
  }
  const Duration age = now > sent ? now - sent : Duration{0};
  // Loosens until the time limit covers the packet's age. With an RTT of 100 ms, fraction 3 and
  // age 130 ms, the limits 112.5 and 125 fall short and 150 does not, so the fraction ends at 1.
  // It stops at 0, a limit of twice the RTT.
  while (time_fraction > 0) {
    // The cap keeps the shift below the width of a 64-bit count.
    const Duration slack = time_fraction >= 63 ? Duration{0} : Duration{rtt.count() >> time_fraction};
    if (!(rtt + slack < age)) break;
    --time_fraction;
  }
  return *this != before;
}

void PathResponseQueue::push(std::uint64_t packet_number, std::uint64_t token, const SocketAddress& remote,
                             std::size_t datagram_size) {
  for (std::size_t i = 0; i < size_; ++i) {
    Entry& e = entries_[i];
    if (e.remote != remote) continue;
    // A challenge from an older packet that arrives late is ignored; a newer one replaces the
    // entry in place, without moving it to the end.
    if (packet_number >= e.packet_number) e = Entry{remote, packet_number, token, datagram_size};
    return;
  }
  // Checked after the search, so a full queue can still refresh an address it already holds.
  if (size_ == kMaxEntries) {
    log::trace(kPathsTarget, "ignoring excessive PATH_CHALLENGE");
    return;
  }
  entries_[size_++] = Entry{remote, packet_number, token, datagram_size};
}

}  // namespace quic::core
