// The host run's policy as a state machine that does no input or output: each call of `resume`
// takes what happened and the current time, and answers with the one thing to do next. The
// daemon's coroutine carries the actions out (it owns the controller, the timer, the console and
// the log) and feeds the machine the events of its one channel and the answers of the actions;
// tests drive the machine with sequences of events, without threads, sockets or sleeps.
//
//   HostRun run({.startup_deadline = 90s, .stop_deadline = 60s, .kernel_forwarding = false});
//   Action next = run.resume(Begin{}, now);                    // Wait{now + 90s}
//   next = run.resume(AdministrationReplied{true}, now);       // StartVpn{}
//   next = run.resume(VpnStartAnswered{}, now);                // ReportReady{}
//
// Events are taken in the order they arrive: no source has priority over another. An action
// other than `Wait` and `Finish` is answered by the event named beside it before anything else
// is fed; `Wait` is answered by the next event of the channel (`DeadlinePassed` once its
// deadline has passed). After `Finish` the machine answers every event with the same `Finish`.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "common/error.h"
#include "common/log.h"
#include "common/result.h"

namespace ostrevane_host::daemon::host_run {

using Clock = std::chrono::steady_clock;
using Outcome = common::Result<void, common::Error>;

// What happened.
struct Begin {};  // the administration and the stop request are under way
struct StopRequested {
  Outcome outcome;  // an error ends the host at once
};
struct AdministrationReplied {
  bool started = true;  // false: the reply sender went without replying
};
struct AdministrationEnded {
  Outcome outcome;
};
struct StatusChanged {};       // the runtime status changed (one pending at most)
struct NotificationsEnded {};  // no status change will be reported any more
struct DeadlinePassed {};      // the deadline of a Wait passed
// Answers of actions.
struct VpnStartAnswered {
  std::optional<std::string> refusal;  // the controller's refusal, as its text
};
struct VpnRunning {
  bool running = false;
};
struct FinalStatus {
  bool failed = false;  // the VPN run ended in its failed phase
  std::string message;  // the status message
};
struct Done {};  // the action was carried out
using Event = std::variant<Begin, StopRequested, AdministrationReplied, AdministrationEnded, StatusChanged,
                           NotificationsEnded, DeadlinePassed, VpnStartAnswered, VpnRunning, FinalStatus, Done>;

// What to do.
struct Wait {
  std::optional<Clock::time_point> deadline;  // none: no deadline
};
struct StartVpn {};                // start a VPN run; answered by VpnStartAnswered
struct ReportReady {};             // call the readiness callback; Done
struct WriteLine {                 // a line on standard output; Done
  std::string text;
};
struct Log {  // one event of the daemon's log target with one field; Done
  common::log::Level level;
  std::string message;
  std::string field;
  std::string value;
};
struct ShutDownAdministration {};  // raise the administration's shutdown signal; Done
struct StopVpn {};                 // ask the controller to stop the VPN run; VpnRunning
struct CheckVpn {};                // is a VPN run still going? VpnRunning
struct ReadFinalStatus {};         // the status snapshot; FinalStatus
struct Finish {                    // the host run ends with this outcome
  Outcome outcome;
};
using Action = std::variant<Wait, StartVpn, ReportReady, WriteLine, Log, ShutDownAdministration, StopVpn, CheckVpn,
                            ReadFinalStatus, Finish>;

struct Settings {
  // From Begin until the administration's start-up reply must have come.
  Clock::duration startup_deadline = std::chrono::seconds(90);
  // From the VPN stop request until the run must have ended.
  Clock::duration stop_deadline = std::chrono::seconds(60);
  // The configuration forwards with the kernel: a failed run then needs the network repaired.
  bool kernel_forwarding = false;
  // While stopping after the status changes stopped being reported: how often to look again.
  Clock::duration unobserved_poll = std::chrono::milliseconds(20);
};

inline constexpr std::string_view kReadyLine = "Ostrevane administration ready. Press Ctrl+C to stop.";
inline constexpr std::string_view kStoppedCleanlyLine = "Ostrevane host stopped cleanly.";

class HostRun {
 public:
  explicit HostRun(Settings settings) : settings_(settings) {}

  Action resume(Event event, Clock::time_point now);

 private:
  enum class Phase : std::uint8_t {
    NotBegun,
    StartingAdministration,  // waiting for the start-up reply
    StartingVpn,             // StartVpn asked
    ReportingRefusal,        // the refused start is being logged
    ReportingReady,          // the readiness callback is running
    WritingReady,            // the readiness line is being written
    Serving,                 // the wait loop
    StoppingAfterAdministration,  // the administration ended; the VPN stop asked
    ShuttingDownAdministration,   // the stop sequence began
    StoppingVpn,             // waiting for the VPN run to end
    StoppingAdministration,  // waiting for the administration to complete
    ReadingFinalStatus,
    ReportingFinal,          // the final warning or line is being written
    Finished,
  };

  Action on_starting_administration(Event& event, Clock::time_point now);
  Action on_serving(Event& event);
  Action on_stopping_vpn(Event& event, Clock::time_point now);
  Action on_stopping_administration(Event& event);
  Action on_final_status(const FinalStatus& status);
  // Entering a phase that waits: act on what arrived earlier and was kept, or wait.
  Action serve();
  Action stop_administration();
  Action wait_for_vpn(Clock::time_point now);
  Action wait() const;
  Action finish(Outcome outcome);

  Settings settings_;
  Phase phase_ = Phase::NotBegun;
  Clock::time_point startup_deadline_{};
  std::optional<Clock::time_point> stop_deadline_;  // set when the VPN stop was asked
  // Events that came before the phase that acts on them.
  std::optional<Outcome> stop_;
  std::optional<Outcome> administration_;
  bool notifications_ended_ = false;
  Outcome final_;  // the outcome once Finished
};

}  // namespace ostrevane_host::daemon::host_run
