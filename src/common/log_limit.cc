#include "common/log_limit.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <thread>

namespace common::log_limit {

namespace {

constexpr auto kWindow = std::chrono::seconds(1);

std::atomic<const MonotonicClock*> process_clock{nullptr};

// The limits with a count waiting, each with the real time at which its next second ends. One
// thread sleeps until the earliest and flushes what is due. It is made at the first count and
// never destroyed (limits are mostly function-local statics, which can outlive any static of
// this file), so its thread runs until the process ends.
class Flusher {
 public:
  static Flusher& instance() {
    static Flusher* flusher = [] {
      auto* made = new Flusher;
      // Made after the logger (its first user has just asked the logger): at exit it stops
      // before the logger's statics are destroyed, so that no count is written into them.
      std::atexit([] { instance().stop(); });
      return made;
    }();
    return *flusher;
  }

  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    due_.clear();
  }

  void add(LogLimit* limit, std::chrono::nanoseconds after) {
    const auto due = Instant::Clock::now() + after;
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    auto [it, inserted] = due_.try_emplace(limit, due);
    if (!inserted && due < it->second) it->second = due;
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    wake_.notify_one();
  }

  // The scoped clock changes under the lock, so that the flusher, which reads clocks under it,
  // never reads one that is being destroyed.
  void set_clock(const MonotonicClock* clock) {
    std::lock_guard lock(mutex_);
    process_clock.store(clock, std::memory_order_release);
  }

  void remove(LogLimit* limit) {
    std::lock_guard lock(mutex_);
    due_.erase(limit);
  }

  void flush_all() {
    std::lock_guard lock(mutex_);
    for (auto it = due_.begin(); it != due_.end();) it = flush(it);
  }

 private:
  using Entries = std::map<LogLimit*, Instant::Clock::time_point>;

  // Flushes one limit under the lock (removal waits for it, so the limit is alive); a limit whose
  // clock has not reached the end of its second yet is looked at again then, or a second later
  // when that clock is moved by hand.
  Entries::iterator flush(Entries::iterator it) {
    auto left = it->first->flush();
    if (!left) return due_.erase(it);
    it->second = Instant::Clock::now() + std::max<std::chrono::nanoseconds>(*left, std::chrono::milliseconds(1));
    return std::next(it);
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (due_.empty()) {
        wake_.wait(lock);
        continue;
      }
      auto earliest = due_.begin()->second;
      for (const auto& [limit, due] : due_) earliest = std::min(earliest, due);
      if (Instant::Clock::now() < earliest) {
        wake_.wait_until(lock, earliest);
        continue;
      }
      const auto now = Instant::Clock::now();
      for (auto it = due_.begin(); it != due_.end();) it = it->second <= now ? flush(it) : std::next(it);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  Entries due_;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace

LogLimit::~LogLimit() {
  if (registered_.load(std::memory_order_acquire)) Flusher::instance().remove(this);
}

Instant LogLimit::now() const {
  if (clock_) return clock_();
  if (const MonotonicClock* scoped = process_clock.load(std::memory_order_acquire)) return (*scoped)();
  return Instant::now();
}

LogLimit::Decision LogLimit::decide(std::string_view key, const Instant& now, std::optional<log::Level> level,
                                    std::string_view target, std::string_view message) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(key);
  if (it == windows_.end()) {
    if (windows_.size() >= kMaxKeys) {
      // Forget the texts that have been quiet for a whole window; with none, do not store more.
      std::erase_if(windows_, [&](const auto& entry) {
        return entry.second.suppressed == 0 && now.time_point() - entry.second.start.time_point() >= kWindow;
      });
      if (windows_.size() >= kMaxKeys) return {.admitted = 0, .first_drop = std::nullopt};
    }
    it = windows_.emplace(std::string(key), Window{}).first;
    it->second.start = now;
  }
  Window& window = it->second;
  // A clock that reads earlier than the window's start (a test's hand-moved clock given back)
  // starts a new window rather than none for as long as the gap.
  if (now < window.start || now.time_point() - window.start.time_point() >= kWindow) {
    window.start = now;
    window.lines = 0;
  }
  if (window.lines >= kLinesPerSecond) {
    const bool first = window.suppressed == 0 || !window.pending;
    ++window.suppressed;
    if (!level) return {.admitted = std::nullopt, .first_drop = std::nullopt};
    window.pending = true;
    window.level = *level;
    window.target.assign(target);
    window.message.assign(message);
    if (!first) return {.admitted = std::nullopt, .first_drop = std::nullopt};
    return {.admitted = std::nullopt, .first_drop = kWindow - (now.time_point() - window.start.time_point())};
  }
  ++window.lines;
  const std::uint64_t dropped = window.suppressed;
  window.suppressed = 0;
  window.pending = false;
  return {.admitted = dropped, .first_drop = std::nullopt};
}

std::optional<std::uint64_t> LogLimit::admit(std::string_view key) { return decide(key, now()).admitted; }

void LogLimit::emit(log::Level level, std::string_view target, std::string_view key, std::string_view message,
                    std::vector<log::Field> fields) {
  if (!log::enabled(level, target)) return;
  auto decision = decide(key, now(), level, target, message);
  if (decision.first_drop) {
    registered_.store(true, std::memory_order_release);
    Flusher::instance().add(this, *decision.first_drop);
  }
  if (!decision.admitted) return;
  if (*decision.admitted > 0) fields.emplace_back("suppressed", *decision.admitted);
  log::emit_fields(level, target, message, std::move(fields));
}

std::optional<std::chrono::nanoseconds> LogLimit::flush() {
  struct Line {
    log::Level level;
    std::string target, message;
    std::uint64_t suppressed;
  };
  std::vector<Line> lines;
  std::optional<std::chrono::nanoseconds> next;
  {
    const Instant at = now();
    std::lock_guard lock(mutex_);
    for (auto& [key, window] : windows_) {
      if (!window.pending || window.suppressed == 0) continue;
      const auto age = at.time_point() - window.start.time_point();
      if (at >= window.start && age < kWindow) {
        const std::chrono::nanoseconds left = kWindow - age;
        if (!next || left < *next) next = left;
        continue;
      }
      lines.push_back({window.level, std::move(window.target), std::move(window.message), window.suppressed});
      window.suppressed = 0;
      window.pending = false;
    }
  }
  for (auto& line : lines) log::emit_fields(line.level, line.target, line.message, {{"suppressed", line.suppressed}});
  return next;
}

void LogLimit::flush_all() { Flusher::instance().flush_all(); }

ScopedClock::ScopedClock(MonotonicClock clock) : clock_(std::move(clock)) { Flusher::instance().set_clock(&clock_); }

ScopedClock::~ScopedClock() { Flusher::instance().set_clock(nullptr); }

}  // namespace common::log_limit
