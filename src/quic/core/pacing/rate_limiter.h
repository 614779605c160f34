// RateLimiter: the per-path pacer, a token bucket of bytes that says whether the next datagram may
// leave now or at which instant. It paces from a controller's rate in bursts of the send quantum,
// or from the window over the RTT (with headroom) when the controller gives no rate.
//
//   quic::core::pacing::RateLimiter pacer(now, rtt, window, mtu);
//   if (auto at = pacer.delay(input, rtt, size, mtu, window, room, now)) arm_timer(*at);
//   else { send(); pacer.on_sent(size); }
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "quic/core/time.h"

namespace quic::core::pacing {

struct PacingInput {
  struct Rate {
    std::uint64_t bytes_per_second = 0;
    friend bool operator==(const Rate&, const Rate&) = default;
  };
  struct WindowRtt {
    Duration rtt{0};
    std::uint64_t window = 0;
    bool controller_requested = false;
    friend bool operator==(const WindowRtt&, const WindowRtt&) = default;
  };
  std::variant<Rate, WindowRtt> kind;
  friend bool operator==(const PacingInput&, const PacingInput&) = default;

  static PacingInput rate(std::uint64_t r) { return {Rate{r}}; }
  static PacingInput window_rtt(Duration rtt, std::uint64_t window, bool requested = false) {
    return {WindowRtt{rtt, window, requested}};
  }
  // Bytes earned over `t`.
  std::uint64_t earned(Duration t) const;
  // Bucket size at MTU `mtu`.
  std::uint64_t capacity(std::uint16_t mtu) const;
  // Time needed to earn `bytes`, rounded up to whole nanoseconds.
  Duration time_to_earn(std::uint64_t bytes) const;
};

class RateLimiter {
 public:
  RateLimiter(Instant now, Duration rtt, std::uint64_t window, std::uint16_t mtu);

  void set_input(Instant now, std::uint64_t window, std::uint16_t mtu, const PacingInput& input);
  void refill(Instant now);
  // None: send now. Room = window - (bytes in flight + bytes to send), at least 0.
  std::optional<Instant> delay(const PacingInput& input, Duration rtt, std::uint64_t bytes, std::uint16_t mtu,
                               std::uint64_t window, std::uint64_t room, Instant now);
  // A packet of `size` bytes left.
  void on_sent(std::uint64_t size);
  // The idle hold of stream pacing admission, after a poll that wrote nothing while admitted
  // writers wait: with admission active, a packet sent since the last refill, a window/RTT input and
  // nothing due yet, the tokens of a full bucket fall due at the last refill plus the time the input
  // needs to earn them. Clears the sent-since-refill flag in every case.
  void schedule_admission_refill();

  std::optional<std::uint64_t> send_quantum;
  bool admission_active = false;

  std::uint64_t tokens() const { return tokens_; }
  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t burst_bytes() const { return burst_bytes_; }
  std::optional<Instant> next_due() const { return next_due_; }
  Instant last_refill() const { return last_refill_; }
  bool sent_since_refill() const { return sent_since_refill_; }
  const PacingInput& input() const { return input_; }
  std::uint64_t capacity_window() const { return capacity_window_; }  // the window the capacity is for
  std::uint16_t mtu() const { return mtu_; }                          // the MTU the capacity is for
  bool rate_mode() const { return std::holds_alternative<PacingInput::Rate>(input_.kind); }

 private:
  // Credits what the current input earned since last_refill, up to the capacity.
  void credit(Instant now);

  Instant last_refill_;
  Instant clock_;
  PacingInput input_;
  std::optional<Instant> next_due_;
  std::optional<Instant> burst_start_;
  struct Pending {
    PacingInput input;
    std::uint64_t tokens = 0;
    Instant since;
  };
  std::optional<Pending> pending_;
  std::uint64_t capacity_ = 0;
  std::uint64_t capacity_window_ = 0;
  std::uint64_t tokens_ = 0;
  std::uint64_t burst_bytes_ = 0;
  std::uint16_t mtu_ = 0;
  bool sent_since_refill_ = false;
};

}  // namespace quic::core::pacing
