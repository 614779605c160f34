// The two timers of a TCP connection: the retransmission timer, which in its idle form carries
// the keep-alive instant and in its closing form the end of TIME-WAIT, and the delayed-ACK timer.
//
//   RetransmitTimer t;
//   t.set_for_retransmit(now, rto);      // data or flags unacknowledged
//   if (auto delta = t.should_retransmit(later)) ...;
//   t.set_for_idle(now, keep_alive);     // everything acknowledged
#pragma once

#include <cstdint>
#include <optional>

#include "ipstack/base/instant.h"

namespace ipstack::socket::tcp {

class RetransmitTimer {
 public:
  enum class Kind : std::uint8_t { Idle, Retransmit, FastRetransmit, Close };

  Kind kind() const { return kind_; }
  bool is_retransmit() const { return kind_ == Kind::Retransmit || kind_ == Kind::FastRetransmit; }
  std::optional<base::Instant> keep_alive_at() const { return keep_alive_at_; }
  base::Instant expires_at() const { return expires_at_; }
  base::Duration delay() const { return delay_; }

  void set_for_idle(base::Instant now, std::optional<base::Duration> keep_alive) {
    kind_ = Kind::Idle;
    keep_alive_at_ = keep_alive ? std::optional<base::Instant>(now + *keep_alive) : std::nullopt;
  }
  // Only an idle timer without a keep-alive instant takes one (instant 0); the next idle arm
  // puts it where it belongs.
  void set_keep_alive_configured(bool on) {
    if (kind_ == Kind::Idle && on && !keep_alive_at_) keep_alive_at_ = base::Instant{};
    if (kind_ == Kind::Idle && !on) keep_alive_at_.reset();
  }
  void set_for_retransmit(base::Instant now, base::Duration delay) {
    kind_ = Kind::Retransmit;
    expires_at_ = now + delay;
    delay_ = delay;
    keep_alive_at_.reset();
  }
  void set_for_fast_retransmit() {
    kind_ = Kind::FastRetransmit;
    keep_alive_at_.reset();
  }
  void set_for_close(base::Instant now, base::Duration linger) {
    kind_ = Kind::Close;
    expires_at_ = now + linger;
    keep_alive_at_.reset();
  }

  bool should_keep_alive(base::Instant now) const {
    return kind_ == Kind::Idle && keep_alive_at_ && now >= *keep_alive_at_;
  }
  bool should_close(base::Instant now) const { return kind_ == Kind::Close && now >= expires_at_; }
  bool retransmit_expired(base::Instant now) const { return kind_ == Kind::Retransmit && now >= expires_at_; }
  // How long ago the retransmission was due: the time since the timer was armed for an expired
  // one, 0 for a fast retransmit; none when neither fires.
  std::optional<base::Duration> should_retransmit(base::Instant now) const {
    if (kind_ == Kind::FastRetransmit) return base::Duration{};
    if (retransmit_expired(now)) return now - expires_at_ + delay_;
    return std::nullopt;
  }

 private:
  Kind kind_ = Kind::Idle;
  std::optional<base::Instant> keep_alive_at_;
  base::Instant expires_at_{};
  base::Duration delay_{};
};

class AckDelayTimer {
 public:
  enum class Kind : std::uint8_t { Idle, Waiting, Immediate };
  Kind kind() const { return kind_; }
  base::Instant deadline() const { return deadline_; }
  void wait_until(base::Instant at) {
    kind_ = Kind::Waiting;
    deadline_ = at;
  }
  void force() { kind_ = Kind::Immediate; }
  void stop() { kind_ = Kind::Idle; }
  // An owed ACK may go: the timer is not waiting, or its deadline is reached.
  bool expired(base::Instant now) const { return kind_ != Kind::Waiting || now >= deadline_; }

 private:
  Kind kind_ = Kind::Idle;
  base::Instant deadline_{};
};

}  // namespace ipstack::socket::tcp
