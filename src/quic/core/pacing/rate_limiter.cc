/*
 * Paces sending with a bucket of byte tokens that fills over time, either at a fixed rate or at a
 * multiple of window per RTT. A caller asks delay() before sending, which adopts the current
 * input, credits elapsed time and returns nothing to send now or the time to wait for; on_sent()
 * then takes the bytes out. The clock kept in clock_ never runs backwards. When the input changes
 * while a wait is pending, what the old input earned is banked in pending_ and settled later.
 */
#include "quic/core/pacing/rate_limiter.h"

#include <algorithm>
#include <limits>

#include "quic/core/congestion/convert.h"

namespace quic::core::pacing {
namespace {

using congestion::u128;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat(u128 v) { return v > kMax ? kMax : static_cast<std::uint64_t>(v); }

// Negative durations count as zero, so the unsigned arithmetic cannot wrap.
std::uint64_t ns(Duration d) { return d.count() > 0 ? static_cast<std::uint64_t>(d.count()) : 0; }

u128 ceil_div(u128 a, u128 b) { return (a + b - 1) / b; }

Duration to_duration(u128 nanos) {
  // The cap at a quarter of the range leaves headroom for adding the result to an Instant.
  const u128 limit = static_cast<u128>(std::numeric_limits<Duration::rep>::max() / 4);
  return Duration{static_cast<Duration::rep>(std::min(nanos, limit))};
}

}  // namespace

// Rounds down. A window earns 5/4 of itself per RTT, or twice itself when controller_requested:
// 12000 bytes at 100 ms RTT give 1500 bytes in 10 ms, or 2400.
std::uint64_t PacingInput::earned(Duration t) const {
  const u128 t_ns = ns(t);
  if (auto* r = std::get_if<Rate>(&kind)) return sat(u128{r->bytes_per_second} * t_ns / 1'000'000'000u);
  const auto& w = std::get<WindowRtt>(kind);
  const u128 rtt = ns(w.rtt);
  if (rtt == 0) return 0;
  if (w.controller_requested) return sat(u128{w.window} * t_ns * 2 / rtt);
  return sat(u128{w.window} * t_ns * 5 / (rtt * 4));
}

// The bucket holds about 2 ms of sending, kept between 10 and 256 packets; a rate is further
// limited to 10 ms worth, but at least one packet. At 1,000,000 bytes/s and an MTU of 1200, 2 ms
// is 2000, raised to 12000, then cut to 10000.
std::uint64_t PacingInput::capacity(std::uint16_t mtu) const {
  const std::uint64_t m = mtu;
  if (auto* r = std::get_if<Rate>(&kind)) {
    const std::uint64_t r_bps = r->bytes_per_second;
    return std::min(std::max(r_bps / 100, m), std::clamp(r_bps / 500, 10 * m, 256 * m));
  }
  const auto& w = std::get<WindowRtt>(kind);
  const u128 rtt = std::max<u128>(ns(w.rtt), 1);
  const u128 q = u128{w.window} * 2'000'000u / rtt;
  // Compared in 128 bits first, since the cast below would drop high bits.
  if (q > u128{256 * m}) return 256 * m;
  return std::clamp(static_cast<std::uint64_t>(q), 10 * m, 256 * m);
}

// The inverse of earned(), rounded up so that a wait does not end a byte short. A zero rate gives
// no wait; the window is clamped to at least 1 to avoid dividing by zero.
Duration PacingInput::time_to_earn(std::uint64_t bytes) const {
  if (auto* r = std::get_if<Rate>(&kind)) {
    if (r->bytes_per_second == 0) return Duration{0};
    return to_duration(ceil_div(u128{bytes} * 1'000'000'000u, r->bytes_per_second));
  }
  const auto& w = std::get<WindowRtt>(kind);
  const u128 window = std::clamp<std::uint64_t>(w.window, 1, 0xffffffffu);
  const u128 rtt = ns(w.rtt);
  if (w.controller_requested) return to_duration(ceil_div(u128{bytes} * rtt, window * 2));
  return to_duration(ceil_div(u128{bytes} * rtt * 4, window * 5));
}

// Starts with a full bucket, so the first burst goes out without waiting.
RateLimiter::RateLimiter(Instant now, Duration rtt, std::uint64_t window, std::uint16_t mtu)
    : last_refill_(now), clock_(now), input_(PacingInput::window_rtt(rtt, window)) {
  capacity_ = input_.capacity(mtu);
  capacity_window_ = window;
  tokens_ = capacity_;
  mtu_ = mtu;
}

void RateLimiter::credit(Instant now) {
  const std::uint64_t earned = input_.earned(congestion::since(now, last_refill_));
  tokens_ = std::min(congestion::sat_add(tokens_, earned), capacity_);
  // At a rate, a fraction of a byte stays owed until a whole byte is earned.
  if (!rate_mode() || earned > 0) last_refill_ = now;
}

void RateLimiter::set_input(Instant now, std::uint64_t window, std::uint16_t mtu, const PacingInput& input) {
  clock_ = std::max(clock_, now);
  now = clock_;
  if (next_due_ && now >= *next_due_) refill(now);
  if (input == input_ && window == capacity_window_ && mtu == mtu_) return;
  if (window < capacity_window_ || mtu != mtu_) {
    refill(now);
  } else if (!pending_) {
    if (!next_due_) credit(now);
  } else {
    // Time up to now is valued at the old input before the new one takes over; without this the
    // whole wait would be earned at the new speed.
    pending_->tokens = congestion::sat_add(pending_->tokens, pending_->input.earned(congestion::since(now, pending_->since)));
    pending_->since = now;
    pending_->input = input;
  }
  capacity_ = input.capacity(mtu);
  capacity_window_ = window;
  mtu_ = mtu;
  input_ = input;
  // While next_due_ is set the tokens may exceed the capacity, because delay() settles a pending
  // wait up to 256 packets.
  tokens_ = std::min(tokens_, next_due_ ? 256 * std::uint64_t{mtu} : capacity_);
}

void RateLimiter::refill(Instant now) {
  if (!rate_mode() && !admission_active) return;
  now = std::max(now, clock_);
  std::uint64_t earned = 0;
  bool advance = true;
  if (pending_) {
    earned = congestion::sat_add(pending_->tokens, input_.earned(congestion::since(now, pending_->since)));
    pending_.reset();
  } else if (!(next_due_ && !rate_mode())) {
    earned = input_.earned(congestion::since(now, last_refill_));
    // At 1000 bytes/s half a millisecond earns 0 after rounding; leaving last_refill_ alone lets
    // the next half complete the byte.
    if (rate_mode() && earned == 0) advance = false;
  }
  tokens_ = std::min(congestion::sat_add(tokens_, earned), capacity_);
  next_due_.reset();
  sent_since_refill_ = false;
  if (advance) last_refill_ = now;
  clock_ = now;
}

// Only decides and takes no tokens, so the caller must report what it sends through on_sent().
std::optional<Instant> RateLimiter::delay(const PacingInput& hint_input, Duration rtt, std::uint64_t bytes,
                                          std::uint16_t mtu, std::uint64_t window, std::uint64_t room, Instant now) {
  PacingInput input = hint_input;
  if (auto* w = std::get_if<PacingInput::WindowRtt>(&input.kind)) w->rtt = rtt;
  set_input(now, window, mtu, input);
  now = clock_;
  const bool pending_at_entry = pending_.has_value();
  if (pending_) {
    const std::uint64_t earned =
        congestion::sat_add(pending_->tokens, pending_->input.earned(congestion::since(now, pending_->since)));
    pending_.reset();
    tokens_ = std::min(congestion::sat_add(tokens_, earned), std::min(256 * std::uint64_t{mtu}, room));
    last_refill_ = now;
    next_due_ = now + input_.time_to_earn(tokens_);
  }

  if (auto* w = std::get_if<PacingInput::WindowRtt>(&input_.kind)) {
    if (tokens_ >= bytes) return std::nullopt;
    // Such windows and a zero RTT are not paced: the send may go ahead even with too few tokens.
    if (w->window > 0xffffffffu || w->rtt == Duration{0}) {
      refill(now);
      return std::nullopt;
    }
    if (!next_due_) credit(now);
    if (tokens_ >= bytes) return std::nullopt;
    next_due_.reset();
    sent_since_refill_ = false;
    // Waits for a full bucket rather than just this send, so packets leave in bursts. With
    // capacity 12000, 300 tokens, and a 12000-byte window at 100 ms RTT, the wait is for 11700
    // bytes, or 78 ms.
    const std::uint64_t target = std::max(bytes, capacity_);
    const Duration wait = input_.time_to_earn(target - tokens_);
    if (admission_active) pending_ = Pending{input_, 0, now};
    return now + wait;
  }

  const std::uint64_t r = std::get<PacingInput::Rate>(input_.kind).bytes_per_second;
  if (!next_due_) credit(now);
  if (next_due_) {
    tokens_ = std::min(tokens_, room);
    if (tokens_ >= bytes) return std::nullopt;
    next_due_.reset();
  }
  // One burst is at most the quantum, bounded by the capacity, but never less than one packet.
  const std::uint64_t q = std::max(std::min(send_quantum.value_or(capacity_), capacity_), std::uint64_t{mtu});
  // Half the time the burst takes at the rate: 12000 bytes at 1,000,000 bytes/s give 6 ms. A full
  // burst blocks further sends until that has passed since its start.
  const double h_seconds = r == 0 ? 0.0 : static_cast<double>(q) / static_cast<double>(r) * 0.5;
  const Duration h{static_cast<Duration::rep>(h_seconds * 1e9)};
  const Instant burst_end = burst_start_ ? *burst_start_ + h : now;
  if (now >= burst_end) burst_bytes_ = 0;
  const std::uint64_t want = std::min(bytes, q);
  const bool burst_full = congestion::sat_add(burst_bytes_, want) > q;
  if (tokens_ < want || burst_full) {
    sent_since_refill_ = false;
    const Instant at = now + input_.time_to_earn(congestion::sat_sub(q, tokens_));
    // A wait already open on entry was settled above, which also moved last_refill_.
    if (!pending_at_entry) {
      pending_ = Pending{input_, 0, now};
      last_refill_ = now;
    }
    return burst_full ? std::max(at, burst_end) : at;
  }
  if (burst_bytes_ == 0) burst_start_ = now;
  return std::nullopt;
}

// Stops at zero, so a send larger than the remaining tokens leaves no debt.
void RateLimiter::on_sent(std::uint64_t size) {
  tokens_ = congestion::sat_sub(tokens_, size);
  burst_bytes_ = congestion::sat_add(burst_bytes_, size);
  sent_since_refill_ = true;
}

void RateLimiter::schedule_admission_refill() {
  if (admission_active && sent_since_refill_ && !rate_mode() && !next_due_) {
    next_due_ = last_refill_ + input_.time_to_earn(capacity_);
  }
  // Cleared even when nothing was scheduled, so a later call needs a new send first.
  sent_since_refill_ = false;
}

}  // namespace quic::core::pacing
