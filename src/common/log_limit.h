// A per-text rate limit for log lines that outside input can repeat at will (one line per refused
// packet or control message): at most 10 lines a second for each text; the lines beyond are
// counted, and the first line of that text after the second has passed carries the count in a
// field named `suppressed`.
//
//   static common::log_limit::LogLimit limit;               // one per family of lines
//   limit.emit(common::log::Level::Warn, "mesh_vpn::service", "Home packet refused",
//              fmt::format("Home packet refused: {}", why), {{"peer", peer}});
//
// The text that is limited is the line's fixed template (the key), not its formatted message,
// so every packet of one kind shares one budget whatever its addresses. A line that its filter
// turns off is neither counted nor logged. Keys are bounded (kMaxKeys): when that many texts
// are being limited at once, a new text's line is logged unlimited rather than stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/instant.h"
#include "common/log.h"

namespace common::log_limit {

class LogLimit {
 public:
  static constexpr std::size_t kLinesPerSecond = 10;
  static constexpr std::size_t kMaxKeys = 256;

  explicit LogLimit(MonotonicClock clock = Instant::now) : clock_(std::move(clock)) {}

  // The decision for one line of `key` now: nullopt drops it (and counts it); a value lets it
  // through, with the number of lines of this key dropped since its last line (0: none).
  std::optional<std::uint64_t> admit(std::string_view key);

  // Logs `message` with `fields` when admit(key) lets it through, adding the `suppressed` field
  // when lines were dropped before it. `key` defaults to the message itself.
  void emit(log::Level level, std::string_view target, std::string_view key, std::string_view message,
            std::vector<log::Field> fields = {});
  void emit(log::Level level, std::string_view target, std::string_view message,
            std::initializer_list<log::Field> fields = {}) {
    emit(level, target, message, message, std::vector<log::Field>(fields));
  }

 private:
  struct Window {
    Instant start;
    std::size_t lines = 0;        // let through in this window
    std::uint64_t suppressed = 0;  // dropped since the last line let through
  };
  MonotonicClock clock_;
  std::mutex mutex_;
  std::map<std::string, Window, std::less<>> windows_;
};

}  // namespace common::log_limit
