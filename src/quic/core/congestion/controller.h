// The congestion-controller interface that every path of a connection holds: the connection
// reports sends, acknowledgements, losses, ECN signals, MTU changes and ACK-frequency requests,
// and asks for the window, a pacing hint and a metrics snapshot. Cubic and BBRv3 implement it;
// a ControllerFactory builds them.
//
//   auto cc = quic::core::congestion::ControllerFactory::build(config.controller, now, mtu);
//   if (bytes_in_flight + size > cc->window()) cc->on_window_limited();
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

// One ACK frame reaches a controller as: on_spurious_congestion (when the frame showed the latest
// loss response spurious), then per newly acknowledged packet, lowest first, on_mtu_update (for a
// probe that raised the MTU) and on_ack or on_inflight_removed, then on_end_acks, then
// on_ack_frame. One loss-detection pass: on_packet_lost per lost packet, then one
// on_congestion_event. The owning path serialises all calls.
class Controller {
 public:
  virtual ~Controller() = default;

  // How the pacer should pace: from the window and the RTT, or at the controller's own rate.
  virtual PacingHint pacing_hint() const = 0;
  // The connection has just marked itself application-limited.
  virtual void on_app_limited_since(Instant now) = 0;
  // This is a clone for a new path (right after clone_box): start the model afresh if it has one.
  virtual void on_path_reset(Instant now) = 0;
  // Once per Data-space ACK frame that newly acknowledged ack-eliciting packets, after on_end_acks.
  virtual void on_ack_frame(const AckFrameSample& sample) = 0;
  // After each transmitted batch of datagrams.
  virtual void on_sent(Instant now, std::uint64_t bytes, std::uint64_t last_packet_number) = 0;
  // For each sent ack-eliciting packet of non-zero size; the snapshot travels with the packet and
  // comes back in on_ack, on_packet_lost and on_congestion_event.
  virtual std::optional<PacketSendSnapshot> on_packet_sent(Instant now, std::uint16_t size,
                                                           std::uint64_t packet_number, SpaceId space) = 0;
  // Bytes in flight plus the next packet would exceed window().
  virtual void on_window_limited() = 0;
  // The connection has nothing more to send.
  virtual void on_app_limited(std::uint64_t bytes_in_flight) = 0;
  // A newly acknowledged ack-eliciting packet sent on this path (not while it is being validated).
  virtual void on_ack(Instant now, Instant sent, std::uint16_t size, std::uint64_t packet_number, SpaceId space,
                      bool app_limited, const RttEstimate& rtt, const PacketSendSnapshot* snapshot) = 0;
  // The end of an ACK frame that acknowledged something.
  virtual void on_end_acks(Instant now, std::uint64_t in_flight, bool app_limited,
                           std::optional<std::uint64_t> largest_packet_num, SpaceId space) = 0;
  // Once per loss-detection pass that declared packets lost, and once per rise of the peer's
  // ECN-CE count (`is_ecn`, no lost bytes, the trigger is the largest newly acknowledged packet).
  virtual void on_congestion_event(Instant now, Instant sent, bool is_persistent_congestion, bool is_ecn,
                                   std::uint64_t lost_bytes, std::uint64_t largest_packet_number, SpaceId space,
                                   const LostPacketInfo& trigger) = 0;
  // A packet declared lost (not a lost MTU probe); true when the loss counts for the model.
  virtual bool on_packet_lost(const LostPacketInfo& lost, Instant now) = 0;
  // Packets declared lost were acknowledged after all: undo the latest loss response.
  virtual void on_spurious_congestion() = 0;
  // MTU discovery raised the MTU, or black-hole detection lowered it.
  virtual void on_mtu_update(std::uint16_t new_mtu) = 0;
  // The connection has just sent an ACK_FREQUENCY frame with these values.
  virtual void on_ack_frequency(std::uint64_t ack_eliciting_threshold, Duration max_ack_delay) = 0;
  // The congestion window, in bytes.
  virtual std::uint64_t window() const = 0;
  virtual ControllerMetrics metrics() const = 0;
  // A copy for a new path that inherits this one's controller.
  virtual std::unique_ptr<Controller> clone_box() const = 0;
  // The configured start window, in bytes.
  virtual std::uint64_t initial_window() const = 0;
  // Type-erases the controller: the std::any holds a std::shared_ptr to the concrete type.
  // Call as `cc->into_any(std::move(cc))`.
  virtual std::any into_any(std::unique_ptr<Controller> self) = 0;
  // A packet stops counting in flight without on_ack or on_packet_lost (acknowledged but not passed
  // to on_ack, a lost MTU probe, a discarded space).
  virtual void on_inflight_removed(std::uint16_t size, std::uint64_t packet_number, SpaceId space) = 0;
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

// The identity of a controller in diagnostic events: the object's address while it lives. The
// controller's own model events and the runtime's event that ties a controller to its connection
// carry this same number.
inline std::uint64_t instance_id(const Controller& controller) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&controller));
}

// The usual body of `into_any` for a concrete controller type.
template <typename T>
std::any erase_controller(std::unique_ptr<Controller> self) {
  return std::shared_ptr<T>(static_cast<T*>(self.release()));
}

}  // namespace quic::core::congestion
