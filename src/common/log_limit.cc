#include "common/log_limit.h"

#include <chrono>

namespace common::log_limit {

namespace {
constexpr auto kWindow = std::chrono::seconds(1);
}

std::optional<std::uint64_t> LogLimit::admit(std::string_view key) {
  const Instant now = clock_();
  std::lock_guard lock(mutex_);
  auto it = windows_.find(key);
  if (it == windows_.end()) {
    if (windows_.size() >= kMaxKeys) {
      // Forget the texts that have been quiet for a whole window; with none, do not store more.
      std::erase_if(windows_, [&](const auto& entry) {
        return entry.second.suppressed == 0 && now.time_point() - entry.second.start.time_point() >= kWindow;
      });
      if (windows_.size() >= kMaxKeys) return 0;
    }
    it = windows_.emplace(std::string(key), Window{now, 0, 0}).first;
  }
  Window& window = it->second;
  if (now.time_point() - window.start.time_point() >= kWindow) {
    window.start = now;
    window.lines = 0;
  }
  if (window.lines >= kLinesPerSecond) {
    ++window.suppressed;
    return std::nullopt;
  }
  ++window.lines;
  const std::uint64_t dropped = window.suppressed;
  window.suppressed = 0;
  return dropped;
}

void LogLimit::emit(log::Level level, std::string_view target, std::string_view key, std::string_view message,
                    std::vector<log::Field> fields) {
  if (!log::enabled(level, target)) return;
  auto admitted = admit(key);
  if (!admitted) return;
  if (*admitted > 0) fields.emplace_back("suppressed", *admitted);
  log::emit_fields(level, target, message, std::move(fields));
}

}  // namespace common::log_limit
