// A per-text rate limit for log lines that outside input can repeat at will (one line per refused
// packet or control message): at most 10 lines a second for each text; the lines beyond are
// counted. The count is reported once: on the first line of that text after its second has
// passed, or, when no such line comes, when the second ends, as the last line left out with the
// count in a field named `suppressed` (so a flood that ends inside its second still shows its size).
//
//   static common::log_limit::LogLimit limit;               // one per family of lines
//   limit.emit(common::log::Level::Warn, "mesh_vpn::service", "Home packet refused",
//              fmt::format("Home packet refused: {}", why), {{"peer", peer}});
//
// The text that is limited is the line's fixed template (the key), not its formatted message,
// so every packet of one kind shares one budget whatever its addresses. A line that its filter
// turns off is neither counted nor logged. Keys are bounded (kMaxKeys): when that many texts
// are being limited at once, a new text's line is logged unlimited rather than stored.
//
// The counts of ended seconds are written by one process-wide thread that sleeps until the next
// second with a count ends; tests that move a clock by hand call flush_all() instead of waiting.
#pragma once

#include <atomic>
#include <chrono>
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

  // A limit on the process's log clock: the monotonic clock, or the clock of a live ScopedClock.
  LogLimit() = default;
  explicit LogLimit(MonotonicClock clock) : clock_(std::move(clock)) {}
  ~LogLimit();
  LogLimit(const LogLimit&) = delete;
  LogLimit& operator=(const LogLimit&) = delete;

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

  // Logs the count of every text whose second has ended with emitted lines left out since its
  // last line (the last line left out, with `suppressed`); returns the time until the next
  // second with a count ends, by this limit's clock, or nullopt when no count waits.
  std::optional<std::chrono::nanoseconds> flush();
  // flush() of every limit of the process that has a count waiting.
  static void flush_all();

 private:
  struct Window {
    Instant start;
    std::size_t lines = 0;        // let through in this window
    std::uint64_t suppressed = 0;  // dropped since the last line let through
    // What flush() writes for the lines that emit() left out: the last one's level, target and message.
    bool pending = false;
    log::Level level = log::Level::Warn;
    std::string target, message;
  };
  struct Decision {
    std::optional<std::uint64_t> admitted;
    std::optional<std::chrono::nanoseconds> first_drop;  // set on the first line dropped in a window: the time left in it
  };
  Instant now() const;
  Decision decide(std::string_view key, const Instant& now, std::optional<log::Level> level = std::nullopt,
                  std::string_view target = {}, std::string_view message = {});

  MonotonicClock clock_;
  std::mutex mutex_;
  std::map<std::string, Window, std::less<>> windows_;
  std::atomic<bool> registered_{false};
};

// While it lives, the limits made without a clock read `clock` (a test's hand-moved clock) instead
// of the monotonic clock. One at a time; it must outlive every use of those limits it covers.
class ScopedClock {
 public:
  explicit ScopedClock(MonotonicClock clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  MonotonicClock clock_;
};

}  // namespace common::log_limit
