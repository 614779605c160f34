// The stack's time and the poll answers built on it. An instant is a count of microseconds from
// the stack's own clock base (the one who runs the stack picks it: the bridge's runner takes its
// start); a duration is a signed count of microseconds, the difference of two instants. Both are
// types of their own: a bare number is neither, so an instant cannot be passed for a duration, nor
// a count of milliseconds for either.
//
//   Instant deadline = now + 3 * kSecond;          // Instant + Duration
//   Duration left = deadline - now;                  // Instant - Instant
//   std::int64_t whole_ms = left / kMillisecond;     // the ratio of two durations
//   PollAt a = PollAt::time(deadline), b = PollAt::now();
//   std::min(a, b) == b;                             // Now comes before any Time, Ingress after all
#pragma once

#include <compare>
#include <cstdint>
#include <fmt/format.h>
#include <string>

namespace ipstack::base {

class Duration {
 public:
  constexpr Duration() = default;
  static constexpr Duration from_micros(std::int64_t micros) { return Duration(micros); }
  constexpr std::int64_t micros() const { return micros_; }

  friend constexpr Duration operator+(Duration a, Duration b) { return Duration(a.micros_ + b.micros_); }
  friend constexpr Duration operator-(Duration a, Duration b) { return Duration(a.micros_ - b.micros_); }
  constexpr Duration operator-() const { return Duration(-micros_); }
  friend constexpr Duration operator*(Duration d, std::int64_t n) { return Duration(d.micros_ * n); }
  friend constexpr Duration operator*(std::int64_t n, Duration d) { return Duration(n * d.micros_); }
  friend constexpr Duration operator/(Duration d, std::int64_t n) { return Duration(d.micros_ / n); }
  // How many times `b` fits into `a`, rounded towards zero; and what is left over.
  friend constexpr std::int64_t operator/(Duration a, Duration b) { return a.micros_ / b.micros_; }
  friend constexpr Duration operator%(Duration a, Duration b) { return Duration(a.micros_ % b.micros_); }
  constexpr Duration& operator+=(Duration d) { return *this = *this + d; }
  constexpr Duration& operator-=(Duration d) { return *this = *this - d; }
  friend constexpr bool operator==(Duration, Duration) = default;
  friend constexpr auto operator<=>(Duration, Duration) = default;

 private:
  constexpr explicit Duration(std::int64_t micros) : micros_(micros) {}
  std::int64_t micros_ = 0;
};

class Instant {
 public:
  constexpr Instant() = default;  // the clock base
  static constexpr Instant from_micros(std::int64_t micros) { return Instant(micros); }
  constexpr std::int64_t micros() const { return micros_; }

  friend constexpr Instant operator+(Instant t, Duration d) { return Instant(t.micros_ + d.micros()); }
  friend constexpr Instant operator+(Duration d, Instant t) { return t + d; }
  friend constexpr Instant operator-(Instant t, Duration d) { return Instant(t.micros_ - d.micros()); }
  friend constexpr Duration operator-(Instant a, Instant b) { return Duration::from_micros(a.micros_ - b.micros_); }
  constexpr Instant& operator+=(Duration d) { return *this = *this + d; }
  constexpr Instant& operator-=(Duration d) { return *this = *this - d; }
  friend constexpr bool operator==(Instant, Instant) = default;
  friend constexpr auto operator<=>(Instant, Instant) = default;

 private:
  constexpr explicit Instant(std::int64_t micros) : micros_(micros) {}
  std::int64_t micros_ = 0;
};

inline constexpr Duration kMicrosecond = Duration::from_micros(1);
inline constexpr Duration kMillisecond = Duration::from_micros(1'000);
inline constexpr Duration kSecond = Duration::from_micros(1'000'000);

// "{s}.{ms:03}s", the form the stack's log lines give delays in.
inline std::string seconds_text(Duration d) {
  return fmt::format("{}.{:03}s", d / kSecond, (d % kSecond) / kMillisecond);
}

// When a socket next wants a poll: at once, at an instant, or only when a packet arrives.
struct PollAt {
  enum class Kind : std::uint8_t { Now, Time, Ingress };
  Kind kind = Kind::Ingress;
  Instant at{};  // for Time

  static constexpr PollAt now() { return {Kind::Now, {}}; }
  static constexpr PollAt time(Instant at) { return {Kind::Time, at}; }
  static constexpr PollAt ingress() { return {Kind::Ingress, {}}; }

  friend constexpr bool operator==(const PollAt& a, const PollAt& b) {
    return a.kind == b.kind && (a.kind != Kind::Time || a.at == b.at);
  }
  friend constexpr std::strong_ordering operator<=>(const PollAt& a, const PollAt& b) {
    if (a.kind != b.kind) return a.kind <=> b.kind;
    return a.kind == Kind::Time ? a.at <=> b.at : std::strong_ordering::equal;
  }
};

}  // namespace ipstack::base
