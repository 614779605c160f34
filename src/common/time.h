// Small time helpers shared by the whole host.
//
//   if (auto now = common::time::unix_time_seconds()) use(*now);
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace common::time {

// Whole seconds since 1970-01-01 00:00:00 UTC, truncated; nullopt when the clock reads earlier.
std::optional<std::uint64_t> unix_time_seconds();
std::optional<std::uint64_t> unix_time_seconds(std::chrono::system_clock::time_point now);

// RFC 3339 UTC text with microseconds, as log lines show it: "2026-12-15T20:03:15.123456Z".
std::string rfc3339_utc(std::chrono::system_clock::time_point when);

}  // namespace common::time
