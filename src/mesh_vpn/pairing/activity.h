// The pairing activity log of a Home host: what became of each device's pairing request (its
// arrival, a drop with its reason, the answer or its failed send), written as log lines that a
// flood of requests cannot multiply: at most 32 lines a minute, the rest counted and reported
// with the first line of the next minute.
//
//   auto log = std::make_shared<pairing::host::activity::Log>();
//   log->record(device, activity::Dropped{"secure session ended before the answer"});
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "common/rt/clock.h"

namespace mesh_vpn::pairing::host::activity {

// How many lines one log lets through per window, and its length.
inline constexpr std::uint32_t kLinesPerWindow = 32;
inline constexpr std::chrono::seconds kWindow{60};

struct Limiter {
  common::rt::Clock::Instant window_start{};
  std::uint32_t allowed = 0;
  std::uint32_t suppressed = 0;  // saturating
  bool started = false;
};

// True when the caller may log its next line now. When a new window begins after lines were
// suppressed, INFO "Home pairing activity lines were suppressed" with `suppressed` and
// `window_seconds` first.
bool allow_line(Limiter& limiter, common::rt::Clock::Instant now);

struct Arrived {};
struct Dropped {
  std::string reason;
};
struct Answered {};
struct AnswerFailed {
  std::string error;
};
using Activity = std::variant<Arrived, Dropped, Answered, AnswerFailed>;

class Log {
 public:
  explicit Log(std::shared_ptr<common::rt::Clock> clock = common::rt::Clock::steady()) : clock_(std::move(clock)) {}
  // Logs one activity of `client` (abbreviated), target `mesh_vpn::pairing::host::activity`;
  // never fails.
  void record(std::string_view client, const Activity& activity);

 private:
  std::shared_ptr<common::rt::Clock> clock_;
  std::mutex mutex_;
  Limiter limiter_;
};

}  // namespace mesh_vpn::pairing::host::activity
