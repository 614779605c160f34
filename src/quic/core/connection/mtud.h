// MtuSearch: the packet size of one path. It starts at the base size, raises it by probing larger
// packets (DPLPMTUD, RFC 8899 as QUIC applies it), and falls back to the base size when its
// BlackHoleMonitor finds that large packets stopped getting through.
//
//   quic::core::MtuSearch mtu(settings.initial_mtu, settings.min_mtu, std::nullopt, true, settings.mtu_discovery);
//   if (auto size = mtu.poll_probe(now, next_pn)) send_probe(*size);
//   if (mtu.on_acked(SpaceId::Data, pn, size)) controller.on_mtu_update(mtu.current_mtu);
//
// The connection drives it: transmit asks for probes, ACK processing reports acknowledged packets,
// loss detection reports lost ones, closes bursts and applies the black-hole reaction.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include "quic/core/config.h"
#include "quic/core/space_id.h"
#include "quic/core/time.h"

namespace quic::core {

// Judges bursts of lost packets: a burst whose smallest packet is not below the base size and is
// not vouched for by a later acknowledged packet at least as large is suspicious; four suspicious
// bursts make a black hole.
struct BlackHoleMonitor {
  static constexpr std::size_t kBursts = 4;

  struct LossBurst {
    std::uint64_t latest_non_probe = 0;
    std::uint16_t smallest_packet_size = 0;
  };

  explicit BlackHoleMonitor(std::uint16_t min_mtu) : acked_mtu(min_mtu), min_mtu(min_mtu) {}

  // Each lost Data-space packet other than the in-flight probe, in increasing number order.
  void on_regular_packet_lost(std::uint64_t packet_number, std::uint16_t size);
  // When a burst ends inside a loss-detection pass, and once at the end of each pass.
  void close_loss_burst();
  bool black_hole_detected() const { return burst_count == kBursts; }
  // An acknowledged packet larger than any since the last suspicious burst.
  void on_larger_ack(std::uint64_t packet_number, std::uint16_t size);

  std::array<std::uint16_t, kBursts> suspicious_loss_bursts{};
  std::size_t burst_count = 0;
  std::optional<LossBurst> current_loss_burst;
  std::uint16_t acked_mtu;
  std::uint64_t acked_mtu_packet = 0;
  std::uint16_t min_mtu;
};

class MtuSearch {
 public:
  struct NotStarted {
    friend bool operator==(NotStarted, NotStarted) = default;
  };
  struct Searching {
    std::uint16_t lower_bound = 0;  // largest size known to pass
    std::uint16_t upper_bound = 0;
    std::uint16_t minimum_change = 0;
    std::uint16_t last_probed_mtu = 0;
    std::optional<std::uint64_t> in_flight_probe;
    std::uint32_t lost_probe_count = 0;  // losses of last_probed_mtu
    friend bool operator==(const Searching&, const Searching&) = default;
  };
  struct Complete {
    Instant search_again_at;
    friend bool operator==(const Complete&, const Complete&) = default;
  };
  using Phase = std::variant<NotStarted, Searching, Complete>;

  // Present while discovery is on for the path.
  struct Search {
    MtuSearchConfig config;
    std::uint16_t peer_max_udp_payload_size = 0;
    Phase phase;
  };

  // The peer's limit when already known; discovery runs when `allowed` and a config is given.
  MtuSearch(std::uint16_t initial_mtu, std::uint16_t min_mtu, std::optional<std::uint16_t> peer_max_udp_payload_size,
            bool allowed, const std::optional<MtuSearchConfig>& config);

  // The size of the probe to send now with packet number `next_packet_number`, if one is due.
  std::optional<std::uint16_t> poll_probe(Instant now, std::uint64_t next_packet_number);
  // A newly acknowledged packet; true when current_mtu changed.
  bool on_acked(SpaceId space, std::uint64_t packet_number, std::uint16_t size);
  // Loss detection declared the in-flight probe lost.
  void on_probe_lost();
  // The peer's max_udp_payload_size arrived.
  void on_peer_payload_limit(std::uint64_t value);
  // Four suspicious bursts were found: back to the base size, no search until the cooldown ends.
  void on_black_hole(Instant now);
  // The path's recovery state is reset: discovery starts over, with a fresh detector.
  void reset(std::uint16_t initial_mtu, std::uint16_t min_mtu);

  std::optional<std::uint64_t> in_flight_probe() const;
  const Phase* phase() const { return search ? &search->phase : nullptr; }

  std::uint16_t current_mtu = 0;
  std::optional<Search> search;
  BlackHoleMonitor black_hole_detector;

 private:
  std::optional<std::uint16_t> next_probe(Searching& s, Instant now, std::uint64_t next_packet_number);
};

}  // namespace quic::core
