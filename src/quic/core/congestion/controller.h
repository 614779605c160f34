// The congestion-controller interface that every path of a connection holds: the connection
// reports sends, acknowledgements, losses, ECN signals, MTU changes and ACK-frequency requests
// through its 21 operations (in this fixed order) and asks for the window, a pacing hint and a
// metrics snapshot. Cubic and BBRv3 implement it; a ControllerFactory builds them.
//
//   auto cc = quic::core::congestion::ControllerFactory::build(config.controller, now, mtu);
//   if (bytes_in_flight + size > cc->window()) cc->on_window_limited();
//
// src/quic/core/README.md maps the names the connection layer uses for these operations.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "quic/core/rtt_estimate.h"
#include "quic/core/space_id.h"
#include "quic/core/time.h"

namespace quic::core::congestion {

struct PacingHint {
  struct None {};
  struct WindowRtt {
    std::optional<Duration> rtt;  // the path's smoothed RTT when absent
  };
  struct Rate {
    std::uint64_t bytes_per_second;
  };
  std::variant<None, WindowRtt, Rate> hint;
};

struct PacketSendSnapshot {
  Instant delivered_time;
  Instant first_send_time;
  std::uint64_t delivered = 0;
  std::uint64_t tx_in_flight = 0;
  std::uint64_t lost = 0;
  std::uint64_t round = 0;
  bool is_app_limited = false;
  friend bool operator==(const PacketSendSnapshot&, const PacketSendSnapshot&) = default;
};

struct LostPacketInfo {
  Instant send_time;
  std::optional<PacketSendSnapshot> snapshot;
  std::uint64_t packet_number = 0;
  std::uint16_t size = 0;
  SpaceId space = SpaceId::Data;
};

struct AckFrameSample {
  Instant now;
  Duration rtt;  // smoothed, or the latest sample while there is none
  Instant ack_time;  // when the frame was received
  std::optional<Duration> rtt_sample;
  std::uint64_t largest_acked = 0;
  std::uint64_t next_packet_number = 0;
  std::uint64_t bytes_in_flight = 0;
  std::uint64_t newly_acked_bytes = 0;
  bool app_limited = false;
};

struct ControllerMetrics {
  std::optional<std::uint64_t> ssthresh;      // bytes
  std::optional<std::uint64_t> pacing_rate;   // bits per second
  std::optional<std::uint64_t> bandwidth;     // bits per second
  std::optional<std::uint64_t> send_quantum;  // bytes
  std::uint64_t congestion_window = 0;        // bytes
  friend bool operator==(const ControllerMetrics&, const ControllerMetrics&) = default;
};

class Controller {
 public:
  virtual ~Controller() = default;

  virtual PacingHint pacing_hint() const = 0;                                          // 1
  virtual void on_app_limited_since(Instant now) = 0;                                  // 2
  virtual void on_path_reset(Instant now) = 0;                                         // 3
  virtual void on_ack_frame(const AckFrameSample& sample) = 0;                         // 4
  virtual void on_sent(Instant now, std::uint64_t bytes, std::uint64_t last_packet_number) = 0;  // 5
  virtual std::optional<PacketSendSnapshot> on_packet_sent(Instant now, std::uint16_t size,
                                                           std::uint64_t packet_number, SpaceId space) = 0;  // 6
  virtual void on_window_limited() = 0;                                                // 7
  virtual void on_app_limited(std::uint64_t bytes_in_flight) = 0;                      // 8
  virtual void on_ack(Instant now, Instant sent, std::uint16_t size, std::uint64_t packet_number, SpaceId space,
                      bool app_limited, const RttEstimate& rtt,
                      const PacketSendSnapshot* snapshot) = 0;                         // 9
  virtual void on_end_acks(Instant now, std::uint64_t in_flight, bool app_limited,
                           std::optional<std::uint64_t> largest_packet_num, SpaceId space) = 0;  // 10
  virtual void on_congestion_event(Instant now, Instant sent, bool is_persistent_congestion, bool is_ecn,
                                   std::uint64_t lost_bytes, std::uint64_t largest_packet_number, SpaceId space,
                                   const LostPacketInfo& trigger) = 0;                 // 11
  virtual bool on_packet_lost(const LostPacketInfo& lost, Instant now) = 0;             // 12
  virtual void on_spurious_congestion() = 0;                                           // 13
  virtual void on_mtu_update(std::uint16_t new_mtu) = 0;                               // 14
  virtual void on_ack_frequency(std::uint64_t ack_eliciting_threshold, Duration max_ack_delay) = 0;  // 15
  virtual std::uint64_t window() const = 0;                                            // 16
  virtual ControllerMetrics metrics() const = 0;                                       // 17
  virtual std::unique_ptr<Controller> clone_box() const = 0;                           // 18
  virtual std::uint64_t initial_window() const = 0;                                    // 19
  // Type-erases the controller: the std::any holds a std::shared_ptr to the concrete type.
  // Call as `cc->into_any(std::move(cc))`.
  virtual std::any into_any(std::unique_ptr<Controller> self) = 0;                     // 20
  virtual void on_inflight_removed(std::uint16_t size, std::uint64_t packet_number, SpaceId space) = 0;  // 21
};

// Shared, immutable controller settings that build controllers. A built controller keeps a
// reference to its factory for its whole life.
class ControllerFactory {
 public:
  virtual ~ControllerFactory() = default;
  static std::unique_ptr<Controller> build(std::shared_ptr<const ControllerFactory> factory, Instant now,
                                           std::uint16_t current_mtu) {
    const ControllerFactory* f = factory.get();
    return f->make(std::move(factory), now, current_mtu);
  }

 protected:
  virtual std::unique_ptr<Controller> make(std::shared_ptr<const ControllerFactory> self, Instant now,
                                           std::uint16_t current_mtu) const = 0;
};

// The usual body of `into_any` for a concrete controller type.
template <typename T>
std::any erase_controller(std::unique_ptr<Controller> self) {
  return std::shared_ptr<T>(static_cast<T*>(self.release()));
}

}  // namespace quic::core::congestion
