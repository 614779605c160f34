/*
 * Decides which log events pass and hands those that do to the installed sinks. A directive list
 * is parsed into a filter whose targets are sorted longest first, and install() puts it with its
 * sinks into one process-wide state. An event is tested first against an atomic highest level,
 * without a lock, and then against the filter under a shared lock, which stays held while the
 * sinks write. Changes to that state take the same lock exclusively, so they wait for events in
 * flight. A generation count tells cached answers that the filter has been replaced.
 */
#include "common/log.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <shared_mutex>

#include <unistd.h>

#include "common/result.h"
#include "common/time.h"
#include "common/utf8.h"

namespace common::log {
namespace {

// Letter case is folded for ASCII alone, so "Info" and "INFO" both parse whatever the locale; the
// error carries the word as it was written.
common::Result<Level, std::string> parse_level(std::string_view word) {
  std::string lower;
  for (char c : word) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::unexpected(std::string(word));
}

// An empty target is refused, which makes "=debug" an invalid directive.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A target matches a directive when it equals it or lies below it in the module tree.
bool matches(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  // The "::" test keeps to whole path parts: "mesh_vpn" covers "mesh_vpn" and "mesh_vpn::service",
  // but not "mesh_vpn_extra".
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The mutex guards the filter and the sinks; the two atomics can be read without it.
struct Logger {
  std::shared_mutex mutex;
  Filter filter;
  std::vector<std::shared_ptr<Sink>> sinks;
  // Starts at 0, the value of Level::Off, so events from Error to Trace are turned away until
  // install() raises it.
  std::atomic<int> max_level{0};
  std::atomic<std::uint64_t> generation{1};  // raised by every install(): cached answers are stale
};

Logger& logger() {
  static Logger* l = new Logger();  // never destroyed: events may be logged during exit
  return *l;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

// Empty pieces are skipped, and one bad piece fails the whole text. For "warn,a=debug,a::b=error"
// the default is Warn, "a::b" is sorted before "a", and the highest level is Debug.
common::Result<Filter, std::string> Filter::parse(std::string_view text) {
  Filter f;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view d = trim(text.substr(pos, comma - pos));
    pos = comma + 1;
    if (d.empty()) continue;
    // The first "=" splits the directive, so "a=b=info" fails: "b=info" is no level.
    std::size_t eq = d.find('=');
    if (eq == std::string_view::npos) {
      // A bare word is a level: a target alone, all its events and none of the others, would
      // be what a misspelt level (`inof`) silently turns into.
      if (auto lvl = parse_level(d)) {
        f.default_ = *lvl;
      } else {
        return std::unexpected(fmt::format("invalid log directive `{}`", d));
      }
      continue;
    }
    std::string_view target = trim(d.substr(0, eq));
    auto lvl = parse_level(trim(d.substr(eq + 1)));
    if (!valid_target(target) || !lvl) return std::unexpected(fmt::format("invalid log directive `{}`", d));
    f.set(target, *lvl);
  }
  // Most specific first, so the first match is the one that applies.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  // The highest level that any target can reach, used as a bound: an event above it can be refused
  // without looking at its target.
  f.max_ = f.default_;
  for (const auto& d : f.directives_) f.max_ = std::max(f.max_, d.level);
  return f;
}

common::Result<Filter, std::string> Filter::from_environment(std::string_view fallback) {
  const char* value = std::getenv(kFilterVariable);
  if (value == nullptr || !utf8::is_valid(value)) return parse(fallback);
  // Each directive judged on its own; the valid ones keep their order, so that a later one for
  // the same target still replaces an earlier one.
  const std::string_view text = value;
  std::string kept;
  std::string named;
  std::size_t rejected = 0;
  for (std::size_t pos = 0; pos <= text.size();) {
    std::size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view d = trim(text.substr(pos, comma - pos));
    pos = comma + 1;
    if (d.empty()) continue;
    // Parsing the piece alone tells whether it is valid. From "warn,inof,a=debug" the kept text
    // becomes "warn,a=debug" and `inof` is named in the warning.
    if (parse(d)) {
      kept += kept.empty() ? "" : ",";
      kept += d;
    } else {
      named += fmt::format("{}`{}`", named.empty() ? "" : ", ", escape_controls(d));
      ++rejected;
    }
  }
  if (rejected == 0) return parse(text);
  std::fprintf(stderr, "%s: ignoring the invalid %s %s (a directive is a level or module=level); %s\n",
               kFilterVariable, rejected == 1 ? "directive" : "directives", named.c_str(),
               kept.empty() ? "the default filter applies" : "the rest applies");
  return parse(kept.empty() ? fallback : std::string_view(kept));
}

// Keeps one entry per target. It searches the whole list because the directives are not sorted
// until parse() has read them all.
void Filter::set(std::string_view target, Level level) {
  for (auto& d : directives_) {
    if (d.target == target) {
      d.level = level;  // a later directive for the same target replaces the earlier one
      return;
    }
  }
  directives_.push_back({std::string(target), level});
}

bool Filter::enabled(Level level, std::string_view target) const {
  // Off is the lowest value and would pass every comparison below, so it is refused first.
  if (level == Level::Off) return false;
  for (const auto& d : directives_) {
    // The first match decides alone, even when it is stricter than the default: with
    // "info,a=error" a warning from "a::b" is dropped.
    if (matches(d.target, target)) return level <= d.level;
  }
  return level <= default_;
}

bool ConsoleSink::colour_from_environment(int fd) {
  const char* v = std::getenv("NO_COLOR");
  return (v == nullptr || *v == '\0') && ::isatty(fd) == 1;
}

std::string escape_controls(std::string_view text) { return utf8::escape_controls(text); }

std::string format_plain(const Event& event) {
  std::string line =
      fmt::format("{:>5} {}: {}", level_name(event.level), event.target, escape_controls(event.message));
  for (const auto& f : event.fields) fmt::format_to(std::back_inserter(line), " {}={}", f.name, escape_controls(f.value));
  return line;
}

// The line is built before the lock is taken and written in one call under it, so lines from
// several threads do not mix and formatting holds nobody up.
void ConsoleSink::write(const Event& event) {
  std::string stamp = common::time::rfc3339_utc(std::chrono::system_clock::now());
  std::string line;
  if (colour_) {
    std::string_view colour = "";
    switch (event.level) {
      case Level::Error: colour = "\x1b[31m"; break;
      case Level::Warn: colour = "\x1b[33m"; break;
      case Level::Info: colour = "\x1b[32m"; break;
      case Level::Debug: colour = "\x1b[34m"; break;
      default: colour = "\x1b[35m"; break;
    }
    line = fmt::format("\x1b[2m{}\x1b[0m {}{:>5}\x1b[0m \x1b[2m{}:\x1b[0m {}", stamp, colour, level_name(event.level),
                       event.target, escape_controls(event.message));
    for (const auto& f : event.fields) {
      fmt::format_to(std::back_inserter(line), " \x1b[3m{}\x1b[0m={}", f.name, escape_controls(f.value));
    }
  } else {
    line = stamp + " " + format_plain(event);
  }
  line += '\n';
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// With duplicate names the first field wins. The pointer leads into this record and must not be
// used after the record is gone.
const std::string* CaptureSink::Record::field(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

void CaptureSink::write(const Event& event) {
  std::lock_guard lock(mutex_);
  // The event only views its target and message, so both are copied into strings that can outlive
  // the call.
  records_.push_back({event.level, std::string(event.target), std::string(event.message), event.fields});
}

// Returns a copy, which the caller can read without the lock while other threads go on logging.
std::vector<CaptureSink::Record> CaptureSink::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

bool CaptureSink::contains(std::string_view message) const {
  std::lock_guard lock(mutex_);
  return std::any_of(records_.begin(), records_.end(), [&](const Record& r) { return r.message == message; });
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

void install(Filter filter, std::vector<std::shared_ptr<Sink>> sinks) {
  auto& l = logger();
  std::unique_lock lock(l.mutex);
  l.max_level = static_cast<int>(filter.max_level());
  l.filter = std::move(filter);
  l.sinks = std::move(sinks);
  // Raised after the new state is stored. The release pairs with the acquire in CachedEnabled, so
  // a check that sees the new generation also sees the new highest level and gets its answer from
  // the new filter.
  l.generation.fetch_add(1, std::memory_order_release);
}

// The generation stays as it is, because cached answers depend on the filter and not on the sinks.
void add_sink(std::shared_ptr<Sink> sink) {
  auto& l = logger();
  std::unique_lock lock(l.mutex);
  l.sinks.push_back(std::move(sink));
}

// Removes every entry that points to the same sink object. The exclusive lock waits for events
// being written, so once this returns the logger no longer calls that sink through the removed
// entries.
void remove_sink(const std::shared_ptr<Sink>& sink) {
  auto& l = logger();
  std::unique_lock lock(l.mutex);
  std::erase(l.sinks, sink);
}

// Asks the filter alone: the answer can be true while no sink is installed.
bool enabled(Level level, std::string_view target) {
  auto& l = logger();
  if (static_cast<int>(level) > l.max_level.load(std::memory_order_relaxed)) return false;
  std::shared_lock lock(l.mutex);
  return l.filter.enabled(level, target);
}

bool CachedEnabled::operator()() const {
  auto generation = logger().generation.load(std::memory_order_acquire);
  auto cached = cached_.load(std::memory_order_relaxed);
  // For example, generation 3 with the answer true is stored as 7: 7 >> 1 gives 3 and 7 & 1 gives
  // 1.
  if ((cached >> 1) == generation) return (cached & 1) != 0;
  // An install() between the two loads leaves an answer under the older generation, which the
  // next check finds stale and asks again.
  bool answer = enabled(level_, target_);
  cached_.store((generation << 1) | (answer ? 1 : 0), std::memory_order_relaxed);
  return answer;
}

void emit_fields(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
  auto& l = logger();
  if (static_cast<int>(level) > l.max_level.load(std::memory_order_relaxed)) return;
  std::shared_lock lock(l.mutex);
  if (!l.filter.enabled(level, target) || l.sinks.empty()) return;
  Event event{level, target, message, std::move(fields)};
  // The sinks run under the shared lock, so a sink's write() must not log or change the installed
  // sinks, which would lock the same mutex again on this thread. Several threads can be here at
  // once, so a sink has to guard its own state.
  for (const auto& sink : l.sinks) sink->write(event);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  auto& l = logger();
  // Checked here as well, to spare a refused event the copy of its fields into a vector.
  if (static_cast<int>(level) > l.max_level.load(std::memory_order_relaxed)) return;
  emit_fields(level, target, message, std::vector<Field>(fields));
}

}  // namespace common::log
