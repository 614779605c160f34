// Duration: a span of time as whole seconds (unsigned 64-bit) and nanoseconds (below one second)
// whose arithmetic saturates instead of wrapping: timeouts and estimates built from peer input
// stay ordered at their extremes.
//
//   auto rto = common::Duration::from_millis(200).saturating_mul(4);   // 800 ms
//   auto left = deadline_span - elapsed;                               // zero, never negative
//   std::chrono::nanoseconds ns = left.to_chrono();                    // capped at nanoseconds::max()
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <limits>
#include <optional>

namespace common {

// Every constructor keeps nanos_ below one second, so each span has a single representation. The
// arithmetic and the member-wise comparisons rely on that.
class Duration {
 public:
  static constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

  constexpr Duration() = default;
  // Nanoseconds of a second or more carry into the seconds (saturating).
  constexpr Duration(std::uint64_t secs, std::uint32_t nanos) {
    // A 32-bit count of nanoseconds holds at most 4 whole seconds, so carry is 0 to 4.
    std::uint64_t carry = nanos / kNanosPerSecond;
    nanos_ = nanos % kNanosPerSecond;
    // Compared by subtraction because secs + carry could itself wrap. On overflow both fields go
    // to their largest values, which equals max().
    if (secs > kMaxSecs - carry) {
      secs_ = kMaxSecs;
      nanos_ = kNanosPerSecond - 1;
    } else {
      secs_ = secs + carry;
    }
  }
  static constexpr Duration from_secs(std::uint64_t secs) { return {secs, 0}; }
  static constexpr Duration from_millis(std::uint64_t ms) {
    // The remainder is below 1,000, so the cast loses nothing and the product stays under one
    // second: 1,500 ms becomes 1 s and 500,000,000 ns.
    return {ms / 1'000, static_cast<std::uint32_t>(ms % 1'000) * 1'000'000};
  }
  static constexpr Duration from_micros(std::uint64_t us) {
    return {us / 1'000'000, static_cast<std::uint32_t>(us % 1'000'000) * 1'000};
  }
  static constexpr Duration from_nanos(std::uint64_t ns) {
    return {ns / kNanosPerSecond, static_cast<std::uint32_t>(ns % kNanosPerSecond)};
  }
  // Negative spans give zero.
  template <typename Rep, typename Period>
  static constexpr Duration from_chrono(std::chrono::duration<Rep, Period> d) {
    // The cast truncates, so a positive span shorter than a nanosecond also gives zero.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return ns <= 0 ? Duration{} : from_nanos(static_cast<std::uint64_t>(ns));
  }
  static constexpr Duration zero() { return {}; }
  static constexpr Duration max() { return {kMaxSecs, kNanosPerSecond - 1}; }

  constexpr std::uint64_t secs() const { return secs_; }
  constexpr std::uint32_t subsec_nanos() const { return nanos_; }
  constexpr bool is_zero() const { return secs_ == 0 && nanos_ == 0; }

  // Whole units, saturating at the largest unsigned 64-bit value.
  constexpr std::uint64_t as_millis() const { return whole(1'000, 1'000'000); }
  constexpr std::uint64_t as_micros() const { return whole(1'000'000, 1'000); }
  constexpr std::uint64_t as_nanos() const { return whole(kNanosPerSecond, 1); }
  // A double has 53 bits of precision, so long spans lose their finest nanoseconds here.
  constexpr double as_secs_f64() const { return static_cast<double>(secs_) + nanos_ / 1e9; }
  // Capped at std::chrono::nanoseconds::max() (about 292 years).
  constexpr std::chrono::nanoseconds to_chrono() const {
    constexpr auto cap = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // as_nanos has already saturated at the unsigned maximum, so a span too long even for that
    // still lands on the signed cap below.
    std::uint64_t ns = as_nanos();
    return std::chrono::nanoseconds(static_cast<std::int64_t>(ns > cap ? cap : ns));
  }

  constexpr std::optional<Duration> checked_add(Duration other) const {
    // Both parts are below one second, so the sum fits 32 bits and carries at most 1.
    std::uint32_t nanos = nanos_ + other.nanos_;
    std::uint64_t carry = nanos >= kNanosPerSecond ? 1 : 0;
    // The second test runs only if the first found room, so its subtraction cannot wrap.
    if (other.secs_ > kMaxSecs - secs_ || carry > kMaxSecs - secs_ - other.secs_) return std::nullopt;
    return Duration(secs_ + other.secs_ + carry, nanos - static_cast<std::uint32_t>(carry) * kNanosPerSecond);
  }
  constexpr std::optional<Duration> checked_sub(Duration other) const {
    // This also protects the borrow below: if this span is not the smaller one but has fewer
    // nanoseconds, its seconds are strictly greater, so --secs cannot wrap. For 2.1 s less 0.3 s,
    // 2 s becomes 1 s, 100,000,000 becomes 1,100,000,000, and the result is 1.8 s.
    if (*this < other) return std::nullopt;
    std::uint64_t secs = secs_ - other.secs_;
    std::uint32_t nanos = nanos_;
    if (nanos < other.nanos_) {
      --secs;
      nanos += kNanosPerSecond;
    }
    return Duration(secs, nanos - other.nanos_);
  }
  constexpr Duration saturating_add(Duration other) const { return checked_add(other).value_or(max()); }
  constexpr Duration saturating_sub(Duration other) const { return checked_sub(other).value_or(zero()); }
  constexpr Duration saturating_mul(std::uint32_t factor) const {
    __extension__ using U128 = unsigned __int128;
    // The product stays below 2^126, so 128 bits hold it for any span and factor; only the seconds
    // need a range check afterwards.
    U128 ns = (U128{secs_} * kNanosPerSecond + nanos_) * factor;
    U128 secs = ns / kNanosPerSecond;
    if (secs > kMaxSecs) return max();
    return {static_cast<std::uint64_t>(secs), static_cast<std::uint32_t>(ns % kNanosPerSecond)};
  }
  // Division by zero gives max() (a span without bound), never a trap.
  constexpr Duration div(std::uint32_t divisor) const {
    // A zero span divided by zero stays zero.
    if (divisor == 0) return is_zero() ? zero() : max();
    __extension__ using U128 = unsigned __int128;
    // Rounds down to a whole nanosecond: 1 s divided by 3 is 333,333,333 ns. The quotient never
    // exceeds the span, so the casts below are lossless.
    U128 ns = (U128{secs_} * kNanosPerSecond + nanos_) / divisor;
    return {static_cast<std::uint64_t>(ns / kNanosPerSecond), static_cast<std::uint32_t>(ns % kNanosPerSecond)};
  }

  friend constexpr Duration operator+(Duration a, Duration b) { return a.saturating_add(b); }
  friend constexpr Duration operator-(Duration a, Duration b) { return a.saturating_sub(b); }
  friend constexpr bool operator==(const Duration&, const Duration&) = default;
  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;

 private:
  static constexpr std::uint64_t kMaxSecs = std::numeric_limits<std::uint64_t>::max();
  // The two arguments describe one unit and must multiply to a billion. For milliseconds, 2 s and
  // 345,678,901 ns give 2,000 + 345 = 2,345, the rest being dropped.
  constexpr std::uint64_t whole(std::uint64_t per_second, std::uint64_t nanos_per_unit) const {
    constexpr std::uint64_t cap = std::numeric_limits<std::uint64_t>::max();
    // Guards the multiplication; the last line guards the addition separately, since base can fit
    // while base + part does not.
    if (secs_ > cap / per_second) return cap;
    std::uint64_t base = secs_ * per_second;
    std::uint64_t part = nanos_ / nanos_per_unit;
    return base > cap - part ? cap : base + part;
  }
  // Must stay declared before nanos_: the defaulted comparison goes in declaration order, and
  // seconds have to decide first.
  std::uint64_t secs_ = 0;
  std::uint32_t nanos_ = 0;
};

}  // namespace common
