// ConnectionStats: the counters of one connection: its path (congestion events, losses, packets
// sent, MTU probes and black holes), its UDP traffic and the frames it sent and received. The
// path's rtt, cwnd and current_mtu are filled in when a snapshot is taken.
//
//   ++connection.counters.path.sent_packets;
//   connection.counters.frame_tx.count(frame);
#pragma once

#include <cstdint>

#include "quic/core/frame_stats.h"
#include "quic/core/time.h"

namespace quic::core {

struct PathStats {
  Duration rtt{0};
  std::uint64_t cwnd = 0;
  std::uint64_t congestion_events = 0;
  std::uint64_t lost_packets = 0;
  std::uint64_t lost_bytes = 0;
  std::uint64_t sent_packets = 0;
  std::uint64_t sent_plpmtud_probes = 0;
  std::uint64_t lost_plpmtud_probes = 0;
  std::uint64_t black_holes_detected = 0;
  std::uint16_t current_mtu = 0;
  friend bool operator==(const PathStats&, const PathStats&) = default;
};

struct UdpStats {
  std::uint64_t datagrams = 0;
  std::uint64_t bytes = 0;
  std::uint64_t ios = 0;
  friend bool operator==(const UdpStats&, const UdpStats&) = default;
};

struct ConnectionStats {
  PathStats path;
  UdpStats udp_tx;
  UdpStats udp_rx;
  FrameStats frame_tx;
  FrameStats frame_rx;
  friend bool operator==(const ConnectionStats&, const ConnectionStats&) = default;
};

}  // namespace quic::core
