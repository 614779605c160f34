// Structured logging: events with a level, a target (the module path of the code that logs),
// a message and named fields, passed through a directive filter to the installed sinks.
//
//   namespace log = common::log;
//   log::info("mesh_vpn::service", "VPN run started", {{"identity", id_text}, {"mtu", 1500}});
//
// The filter reads directives such as "warn,mesh_vpn=info,relay_lib::transport=debug": a bare
// level is the default, "target=level" applies to the target and every target below it, the most
// specific directive wins; a bare word that is no level is no directive. Sinks: one set per mode.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/result.h"

namespace common::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", ...

// One named field; any value fmt can format is accepted.
struct Field {
  template <typename T>
  Field(std::string_view n, const T& v) : name(n), value(fmt::to_string(v)) {}
  Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(v) {}
  std::string name;
  std::string value;
};

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::vector<Field> fields;
};

// The default filters of the host's modes.
inline constexpr std::string_view kConsoleDefaultFilter =
    "warn,mesh_vpn=info,ipstack_bridge::tcp::delivery=info,relay_lib::transport::quic_client=info,"
    "relay_lib::transport::completion_observer=info,relay_lib::circuit::session_verification=debug";
inline constexpr std::string_view kServiceDefaultFilter =
    "warn,mesh_vpn=info,ipstack_bridge::tcp::delivery=info,relay_lib::transport::quic_client=info";
inline constexpr const char* kFilterVariable = "OSTREVANE_LOG";

class Filter {
 public:
  // Parses a directive list; the error names the bad directive.
  static common::Result<Filter, std::string> parse(std::string_view text);
  // OSTREVANE_LOG's directives that parse (the others named in one warning on standard error), or `fallback`
  // (valid) when it is unset, not UTF-8, or has no valid directive. Never an error: a typo must not stop a mode.
  static common::Result<Filter, std::string> from_environment(std::string_view fallback);

  bool enabled(Level level, std::string_view target) const;
  Level max_level() const { return max_; }

 private:
  void set(std::string_view target, Level level);
  struct Directive {
    std::string target;  // empty: the default
    Level level;
  };
  std::vector<Directive> directives_;  // most specific first
  Level default_ = Level::Off;
  Level max_ = Level::Off;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Event& event) = 0;
};

// Writes "2026-12-15T20:03:15.123456Z  INFO target: message field=value" lines to standard output,
// coloured by level unless `colour` is false; message and values through `escape_controls`.
class ConsoleSink final : public Sink {
 public:
  explicit ConsoleSink(bool colour) : colour_(colour) {}
  void write(const Event& event) override;
  // Colour only when `fd` (standard output) is a terminal and NO_COLOR is unset or empty.
  static bool colour_from_environment(int fd = 1);

 private:
  bool colour_;
  std::mutex mutex_;
};

// Keeps every event it is given, for tests.
class CaptureSink final : public Sink {
 public:
  struct Record {
    Level level;
    std::string target;
    std::string message;
    std::vector<Field> fields;
    const std::string* field(std::string_view name) const;
  };
  void write(const Event& event) override;
  std::vector<Record> records() const;
  bool contains(std::string_view message) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

// Formats an event without time stamp or colour: "LEVEL target: message a=1 b=2", the message
// and the values through `escape_controls`.
std::string format_plain(const Event& event);

// `text` with its control characters (U+0000 to U+001F, U+007F to U+009F) written as escapes:
// "\0", "\t", "\n", "\r", the others as "\u{1b}". A text taken from a file or an argument then
// neither cuts a line nor reaches a terminal as a command. Other bytes pass unchanged.
std::string escape_controls(std::string_view text);

// Replaces the process's filter and sinks. Until the first call nothing is logged.
void install(Filter filter, std::vector<std::shared_ptr<Sink>> sinks);
// Adds a sink beside the installed ones (the capture sink of a test).
void add_sink(std::shared_ptr<Sink> sink);
void remove_sink(const std::shared_ptr<Sink>& sink);

bool enabled(Level level, std::string_view target);

// The answer of enabled(level, target) for one fixed pair, kept until the next install(): a hot
// path (a per-packet trace) then pays one atomic load per check instead of the filter's lock.
//
//   static common::log::CachedEnabled trace_on(common::log::Level::Trace, "vantorlink::packet_path");
//   if (trace_on()) ...
class CachedEnabled {
 public:
  // `target` must outlive the cache (a literal).
  constexpr CachedEnabled(Level level, std::string_view target) : level_(level), target_(target) {}
  bool operator()() const;

 private:
  Level level_;
  std::string_view target_;
  // (filter generation << 1) | answer; generation 0 is never current, so 0 means "not asked yet".
  mutable std::atomic<std::uint64_t> cached_{0};
};

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
// The same with fields assembled at run time (some left out).
void emit_fields(Level level, std::string_view target, std::string_view message, std::vector<Field> fields);

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Trace, target, message, fields);
}

}  // namespace common::log
