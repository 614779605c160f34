// The pairing activity log of a Home host: what became of each device's pairing request (its
// arrival, a drop with its reason, the answer, the refusal, the answer's failed send), written as
// log lines that a flood of requests cannot multiply: at most 32 lines in a window of 60 s, the
// rest counted and reported with the first line of the next window. One window serves every
// device and every service loop: the pairing host's, opened when the host is made.
//
//   activity::record(*pairing, device, activity::Answered{"begin", "challenge"});
//   activity::record(*pairing, device, activity::Dropped{"secure session ended before the answer"});
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "common/rt/clock.h"

namespace mesh_vpn::pairing::host {
class PairingHost;
}

namespace mesh_vpn::pairing::host::activity {

// How many lines one log lets through per window, and its length.
inline constexpr std::uint32_t kLinesPerWindow = 32;
inline constexpr std::chrono::seconds kWindow{60};

// A fixed window: it opens with the first line after the previous one lapsed.
struct Limiter {
  common::rt::Clock::Instant window_start{};
  std::uint32_t allowed = 0;
  std::uint32_t suppressed = 0;  // saturating
};

// True when the caller may log its next line now. When a new window opens after lines were
// suppressed, INFO "Home pairing activity lines were suppressed" with `suppressed` and
// `window_seconds` first. A clock read earlier than the window's start counts as no time passed.
bool admit(Limiter& limiter, common::rt::Clock::Instant now);

struct Arrived {};
struct Dropped {
  std::string reason;
};
// The request's label (begin, approve, reject, cancel) and the answer's (challenge or a state).
struct Answered {
  std::string request;
  std::string answer;
};
struct Refused {
  std::string error;
};
struct AnswerFailed {
  std::string error;
};
using Activity = std::variant<Arrived, Dropped, Answered, Refused, AnswerFailed>;

class Log {
 public:
  // The first window opens now.
  explicit Log(std::shared_ptr<common::rt::Clock> clock = common::rt::Clock::steady())
      : clock_(std::move(clock)), limiter_{.window_start = clock_->now()} {}
  // Logs one activity of `client` (abbreviated) at INFO, target
  // `mesh_vpn::pairing::host::activity`, or DEBUG "Home pairing activity line suppressed" past the
  // window's budget; never fails.
  void record(std::string_view client, const Activity& activity);

 private:
  std::shared_ptr<common::rt::Clock> clock_;
  std::mutex mutex_;
  Limiter limiter_;
};

// The pairing host's log.
void record(PairingHost& host, std::string_view client, const Activity& activity);

}  // namespace mesh_vpn::pairing::host::activity
