/*
 * Turns system-clock instants into whole Unix seconds, or into UTC text with six fractional
 * digits.
 */
#include "common/time.h"

#include <ctime>

#include <fmt/format.h>

namespace common::time {

std::optional<std::uint64_t> unix_time_seconds(std::chrono::system_clock::time_point now) {
  auto since = now.time_since_epoch();
  // Tested before the cast, which would wrap a negative count to a huge value and truncate -0.5 s
  // to 0.
  if (since < std::chrono::system_clock::duration::zero()) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::optional<std::uint64_t> unix_time_seconds() {
  return unix_time_seconds(std::chrono::system_clock::now());
}

std::string rfc3339_utc(std::chrono::system_clock::time_point when) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(micros / 1'000'000);
  long frac = static_cast<long>(micros % 1'000'000);
  // Division truncates toward zero, so instants before 1970 can leave a negative remainder: -1
  // microsecond gives secs 0 and frac -1, carried here to secs -1 and frac 999999.
  if (frac < 0) {
    frac += 1'000'000;
    secs -= 1;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

}  // namespace common::time
