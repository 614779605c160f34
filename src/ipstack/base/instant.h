// The stack's time and the poll answers built on it. An instant is a signed count of
// microseconds from the stack's own clock base; a duration is a difference of two.
//
//   PollAt a = PollAt::time(5'000), b = PollAt::now();
//   std::min(a, b) == b;                 // Now comes before any Time, Ingress after all
#pragma once

#include <compare>
#include <cstdint>
#include <fmt/format.h>
#include <string>

namespace ipstack::base {

using Instant = std::int64_t;
using Duration = std::int64_t;

inline constexpr Duration kMillisecond = 1'000;
inline constexpr Duration kSecond = 1'000'000;

// "{s}.{ms:03}s", the form the stack's log lines give delays in.
inline std::string seconds_text(Duration d) {
  return fmt::format("{}.{:03}s", d / kSecond, (d % kSecond) / kMillisecond);
}

// When a socket next wants a poll: at once, at an instant, or only when a packet arrives.
struct PollAt {
  enum class Kind : std::uint8_t { Now, Time, Ingress };
  Kind kind = Kind::Ingress;
  Instant at = 0;  // for Time

  static constexpr PollAt now() { return {Kind::Now, 0}; }
  static constexpr PollAt time(Instant at) { return {Kind::Time, at}; }
  static constexpr PollAt ingress() { return {Kind::Ingress, 0}; }

  friend constexpr bool operator==(const PollAt& a, const PollAt& b) {
    return a.kind == b.kind && (a.kind != Kind::Time || a.at == b.at);
  }
  friend constexpr std::strong_ordering operator<=>(const PollAt& a, const PollAt& b) {
    if (a.kind != b.kind) return a.kind <=> b.kind;
    return a.kind == Kind::Time ? a.at <=> b.at : std::strong_ordering::equal;
  }
};

}  // namespace ipstack::base
