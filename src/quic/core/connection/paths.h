// PathState: what a connection keeps about the network path it sends on: the peer's address, the
// RTT estimator, the congestion controller and pacer, the bytes in flight and the packet size
// (MtuSearch). LossThresholds are a space's adaptive loss-detection thresholds; PathResponseQueue
// holds the PATH_RESPONSE frames owed for received PATH_CHALLENGE frames.
//
//   auto path = quic::core::PathState::make(remote, true, std::nullopt, 0, now, settings);
//   path.rtt.update(ack_delay, sample);
//   auto next = quic::core::PathState::inherit(new_remote, path, 1, now);   // migration
//   responses.push(pn, challenge.token, remote);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "quic/core/config.h"
#include "quic/core/congestion/controller.h"
#include "quic/core/connection/mtud.h"
#include "quic/core/pacing/rate_limiter.h"
#include "quic/core/rtt_estimate.h"
#include "quic/core/socket_address.h"
#include "quic/core/time.h"

namespace quic::core {

struct PathState {
  // A fresh path: controller from the settings' factory, RTT at the initial RTT, discovery on
  // when `allow_mtud` and the settings configure it.
  static PathState make(const SocketAddress& remote, bool allow_mtud,
                        std::optional<std::uint16_t> peer_max_udp_payload_size, std::uint64_t generation, Instant now,
                        const TransportConfig& settings);
  // The path of a migration to `remote`: the previous path's RTT estimate and packet size, a copy
  // of its controller started afresh, nothing in flight.
  static PathState inherit(const SocketAddress& remote, const PathState& previous, std::uint64_t generation,
                           Instant now);
  // Back to the start values of recovery; the remote, the pacer and the validation state stay.
  void reset(Instant now, const TransportConfig& settings, std::uint64_t generation);

  SocketAddress remote;
  RttEstimate rtt;
  std::unique_ptr<congestion::Controller> congestion;
  pacing::RateLimiter pacing;
  std::uint64_t in_flight_bytes = 0;
  std::uint64_t in_flight_ack_eliciting = 0;
  std::optional<std::uint64_t> first_packet{};  // number of the first packet sent on this path
  std::uint64_t generation = 0;
  MtuSearch mtud;
  // Anti-amplification counters and validation (RFC 9000 section 8).
  std::uint64_t total_sent = 0;
  std::uint64_t total_recvd = 0;
  bool validated = false;
  std::optional<std::uint64_t> challenge{};  // token of the outstanding PATH_CHALLENGE
  bool challenge_pending = false;
  bool sending_ecn = true;  // our packets carry ECT(0) until the peer's feedback fails validation

  // Adds a packet of `size` bytes to the flight (ack_eliciting: one more ack-eliciting packet).
  void add_in_flight(std::uint16_t size, bool ack_eliciting);
  void remove_in_flight(std::uint16_t size, bool ack_eliciting);
};

// A space's adaptive thresholds: a packet is lost once `packet_threshold` newer packets are
// acknowledged, or after rtt * (1 + 2^-time_fraction). Spurious losses only make them looser.
struct LossThresholds {
  std::uint64_t packet_threshold = 3;
  std::uint32_t time_fraction = 3;

  // A packet sent at `sent` and declared lost turned out spurious. `grow_packet_threshold` is the
  // caller's permission to widen the packet threshold; `rtt` is RttEstimate::loss_adaptation_rtt.
  // True when either threshold changed.
  bool adapt(std::uint64_t packet_number, Instant sent, bool grow_packet_threshold, std::uint64_t largest_acked,
             Duration rtt, Instant now);
  friend bool operator==(const LossThresholds&, const LossThresholds&) = default;
};

// At most one response per remote address (the one for the latest challenge), at most 16 in all.
class PathResponseQueue {
 public:
  static constexpr std::size_t kMaxEntries = 16;
  struct Entry {
    SocketAddress remote;
    std::uint64_t packet_number = 0;  // of the packet that carried the challenge
    std::uint64_t token = 0;
    std::size_t datagram_size = 0;  // of the datagram that carried the challenge (0: not known)
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  void push(std::uint64_t packet_number, std::uint64_t token, const SocketAddress& remote,
            std::size_t datagram_size = 0);
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Entry& operator[](std::size_t i) const { return entries_[i]; }
  // The most recently queued response (the one sent next), or null.
  const Entry* latest() const { return size_ == 0 ? nullptr : &entries_[size_ - 1]; }
  // Removes the most recently queued response; the queue must not be empty.
  Entry pop_latest() { return entries_[--size_]; }

 private:
  std::array<Entry, kMaxEntries> entries_{};
  std::size_t size_ = 0;
};

}  // namespace quic::core
