/*
 * Binary-searches the largest packet size a path carries and watches ordinary losses for signs
 * that large packets stopped passing. poll_probe drives the phase from NotStarted to Searching to
 * Complete, and back to Searching once the wait is over. on_acked and on_probe_lost record the
 * outcome of the one probe in flight, and the next poll_probe turns it into new bounds. Regular
 * losses go to the BlackHoleMonitor, whose stored bursts are dropped again by larger acknowledged
 * packets, a successful probe, on_black_hole or reset.
 */
#include "quic/core/connection/mtud.h"

#include <algorithm>
#include <cstdlib>

#include "common/log.h"

namespace quic::core {
namespace {

namespace log = common::log;
constexpr std::string_view kMtudTarget = "quic::core::connection::mtud";

std::uint16_t base_of(std::uint16_t initial_mtu, std::uint16_t min_mtu) { return std::max(initial_mtu, min_mtu); }

}  // namespace

// Only consecutive numbers extend a burst: losses 10 (1400 bytes), 11 (1300) and 13 (1400) give
// one burst ending at 11 with smallest size 1300, and a second starting at 13.
void BlackHoleMonitor::on_regular_packet_lost(std::uint64_t packet_number, std::uint16_t size) {
  if (current_loss_burst && packet_number == current_loss_burst->latest_non_probe + 1) {
    current_loss_burst->smallest_packet_size = std::min(current_loss_burst->smallest_packet_size, size);
    current_loss_burst->latest_non_probe = packet_number;
    return;
  }
  close_loss_burst();
  current_loss_burst = LossBurst{packet_number, size};
}

void BlackHoleMonitor::close_loss_burst() {
  if (!current_loss_burst) return;
  const LossBurst burst = *current_loss_burst;
  current_loss_burst.reset();
  // Losing a packet below the base size cannot be blamed on size, so the whole burst is dropped.
  if (burst.smallest_packet_size < min_mtu) return;
  // A later, larger packet got through: the burst says nothing about the path's size.
  if (burst.latest_non_probe < acked_mtu_packet && burst.smallest_packet_size < acked_mtu) return;
  // Nothing acknowledged after the burst vouches for any size.
  if (burst.latest_non_probe > acked_mtu_packet) acked_mtu = min_mtu;
  if (burst_count < kBursts) {
    suspicious_loss_bursts[burst_count++] = burst.smallest_packet_size;
    return;
  }
  // With all four slots taken, the smallest size gives way to a bigger one, which needs a larger
  // acknowledged packet to dismiss it in on_larger_ack.
  auto smallest = std::min_element(suspicious_loss_bursts.begin(), suspicious_loss_bursts.end());
  if (burst.smallest_packet_size > *smallest) *smallest = burst.smallest_packet_size;
}

void BlackHoleMonitor::on_larger_ack(std::uint64_t packet_number, std::uint16_t size) {
  acked_mtu = size;
  acked_mtu_packet = packet_number;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < burst_count; ++i) {
    // Compacts in place, as kept never passes i: stored 1300 and 1400 with an acknowledged 1350
    // leave just 1400.
    if (suspicious_loss_bursts[i] > size) suspicious_loss_bursts[kept++] = suspicious_loss_bursts[i];
  }
  burst_count = kept;
}

MtuSearch::MtuSearch(std::uint16_t initial_mtu, std::uint16_t min_mtu,
                     std::optional<std::uint16_t> peer_max_udp_payload_size, bool allowed,
                     const std::optional<MtuSearchConfig>& config)
    : current_mtu(base_of(initial_mtu, min_mtu)), black_hole_detector(min_mtu) {
  if (allowed && config) {
    if (peer_max_udp_payload_size) current_mtu = std::min(current_mtu, *peer_max_udp_payload_size);
    search = Search{*config, peer_max_udp_payload_size.value_or(65527), NotStarted{}};
  }
}

std::optional<std::uint64_t> MtuSearch::in_flight_probe() const {
  if (!search) return std::nullopt;
  if (auto* s = std::get_if<Searching>(&search->phase)) return s->in_flight_probe;
  return std::nullopt;
}

std::optional<std::uint16_t> MtuSearch::poll_probe(Instant now, std::uint64_t next_packet_number) {
  if (!search) return std::nullopt;
  if (auto* s = std::get_if<Searching>(&search->phase)) {
    if (s->in_flight_probe) return std::nullopt;
    if (s->lost_probe_count == 1 || s->lost_probe_count == 2) {
      s->in_flight_probe = next_packet_number;
      return s->last_probed_mtu;
    }
    if (s->lost_probe_count >= 3) {
      // Three losses of one size: it is too large.
      s->lost_probe_count = 0;
      s->upper_bound = static_cast<std::uint16_t>(s->last_probed_mtu - 1);
    } else {
      // No loss is pending here, so the last probe was acknowledged; on_acked leaves raising the
      // bound to this point.
      s->lower_bound = s->last_probed_mtu;
    }
    return next_probe(*s, now, next_packet_number);
  }
  if (auto* c = std::get_if<Complete>(&search->phase); c && now < c->search_again_at) return std::nullopt;
  Searching s;
  s.lower_bound = std::min(search->peer_max_udp_payload_size, current_mtu);
  // The outer max keeps the range from inverting when the configured upper bound lies below the
  // current size.
  s.upper_bound = std::max(s.lower_bound, std::min(search->config.upper_bound, search->peer_max_udp_payload_size));
  s.minimum_change = search->config.minimum_change;
  s.last_probed_mtu = s.lower_bound;
  search->phase = s;
  // The variant holds its own copy of s, so the stored one is passed; changes to the local would
  // be lost.
  return next_probe(std::get<Searching>(search->phase), now, next_packet_number);
}

std::optional<std::uint16_t> MtuSearch::next_probe(Searching& s, Instant now, std::uint64_t next_packet_number) {
  const int mid = (int{s.lower_bound} + int{s.upper_bound}) / 2;
  std::uint16_t size = 0;
  // With minimum_change 20 and bounds 1200 to 1452, successful probes go 1326, 1389, 1420; the
  // next midpoint, 1436, is only 16 away, so the upper bound 1452 is tried, and after that the
  // search ends.
  if (std::abs(mid - int{s.last_probed_mtu}) >= s.minimum_change) {
    size = static_cast<std::uint16_t>(mid);
  } else if (std::max(0, int{s.upper_bound} - int{s.last_probed_mtu}) >= s.minimum_change) {
    size = s.upper_bound;
  } else {
    // This assignment destroys the Searching object that s refers to, so s must not be used after
    // it.
    search->phase = Complete{now + search->config.interval};
    return std::nullopt;
  }
  s.in_flight_probe = next_packet_number;
  s.last_probed_mtu = size;
  return size;
}

bool MtuSearch::on_acked(SpaceId space, std::uint64_t packet_number, std::uint16_t size) {
  if (space != SpaceId::Data) return false;
  if (search) {
    if (auto* s = std::get_if<Searching>(&search->phase); s && s->in_flight_probe == packet_number) {
      s->in_flight_probe.reset();
      s->lost_probe_count = 0;
      current_mtu = s->last_probed_mtu;
      if (log::enabled(log::Level::Trace, kMtudTarget)) {
        log::trace(kMtudTarget, "new MTU detected", {{"current_mtu", current_mtu}});
      }
      black_hole_detector.burst_count = 0;
      black_hole_detector.acked_mtu = size;
      black_hole_detector.acked_mtu_packet = packet_number;
      return true;
    }
  }
  if (size > black_hole_detector.acked_mtu) black_hole_detector.on_larger_ack(packet_number, size);
  return false;
}

void MtuSearch::on_probe_lost() {
  if (!search) return;
  if (auto* s = std::get_if<Searching>(&search->phase)) {
    s->in_flight_probe.reset();
    ++s->lost_probe_count;
  }
}

void MtuSearch::on_peer_payload_limit(std::uint64_t value) {
  // Clamping comes before the cast: 70000 becomes 65535, where a bare cast would wrap to 4464.
  const auto limit = static_cast<std::uint16_t>(std::min<std::uint64_t>(value, 65535));
  current_mtu = std::min(current_mtu, limit);
  if (search) search->peer_max_udp_payload_size = limit;
}

void MtuSearch::on_black_hole(Instant now) {
  black_hole_detector.burst_count = 0;
  current_mtu = black_hole_detector.min_mtu;
  // Leaving Searching also forgets an in-flight probe, so its late acknowledgement cannot raise
  // current_mtu.
  if (search) search->phase = Complete{now + search->config.black_hole_cooldown};
}

void MtuSearch::reset(std::uint16_t initial_mtu, std::uint16_t min_mtu) {
  const std::uint16_t base = base_of(initial_mtu, min_mtu);
  current_mtu = base;
  if (search) {
    // Only the phase restarts; the configuration and the peer's limit carry over.
    search->phase = NotStarted{};
    current_mtu = std::min(search->peer_max_udp_payload_size, base);
  }
  black_hole_detector = BlackHoleMonitor(min_mtu);
}

}  // namespace quic::core
