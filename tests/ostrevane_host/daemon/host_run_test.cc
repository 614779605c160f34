// The host run's order of start and stop, driven by sequences of events: no runtime, no threads,
// no sockets, no sleeps. Each step gives an event, the time it is fed at (milliseconds after the
// start) and the action the machine must answer with.
#include "ostrevane_host/daemon/host_run.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ostrevane_host::daemon::host_run {
namespace daemon_host_run_test {

using namespace std::chrono_literals;

// A zero time point lies 1000 hours before this start, so a deadline built from the clock's zero
// instead of the time fed in prints as something like Wait(-3600000000) and cannot pass for a time
// near 0.
const Clock::time_point kStart = Clock::time_point{} + 1000h;

// Turns an action into one line of text, so that a step compares the action's type and contents
// together and a mismatch prints readably. The generic lambda is instantiated for each alternative
// of Action, and if constexpr keeps just the branch whose members that type has. The tables below
// hold these texts literally, so a change of format here needs the same change in the rows.
std::string describe(const Action& action) {
  return std::visit(
      [](const auto& a) -> std::string {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, Wait>) {
          // Empty brackets keep a wait without a deadline apart from Wait(0), a deadline at the
          // start itself.
          if (!a.deadline) return "Wait()";
          // Deadlines are absolute; subtracting the start puts them on the scale of at_ms, so one
          // that lies 90 s after the start prints as 90000. The cast drops fractions of a
          // millisecond, so the tables cannot see such a difference.
          return fmt::format("Wait({})", std::chrono::duration_cast<std::chrono::milliseconds>(*a.deadline - kStart).count());
        } else if constexpr (std::is_same_v<A, StartVpn>) {
          return "StartVpn";
        } else if constexpr (std::is_same_v<A, ReportReady>) {
          return "ReportReady";
        } else if constexpr (std::is_same_v<A, WriteLine>) {
          return "WriteLine(" + a.text + ")";
        } else if constexpr (std::is_same_v<A, Log>) {
          return fmt::format("Log({} {}; {}={})", common::log::level_name(a.level), a.message, a.field, a.value);
        } else if constexpr (std::is_same_v<A, ShutDownAdministration>) {
          return "ShutDownAdministration";
        } else if constexpr (std::is_same_v<A, StopVpn>) {
          return "StopVpn";
        } else if constexpr (std::is_same_v<A, CheckVpn>) {
          return "CheckVpn";
        } else if constexpr (std::is_same_v<A, ReadFinalStatus>) {
          return "ReadFinalStatus";
        } else {
          // A new alternative of Action without a branch above stops the build here instead of
          // being printed as a Finish.
          static_assert(std::is_same_v<A, Finish>);
          // The error's text is part of the result, so a row checks which error ended the run and
          // not merely that one did.
          return a.outcome ? "Finish(ok)" : "Finish(" + a.outcome.error().full_text() + ")";
        }
      },
      action);
}

// One exchange with the machine. After an action that asks for work, the next event is its answer:
// VpnStartAnswered for StartVpn, VpnRunning for StopVpn and CheckVpn, FinalStatus for
// ReadFinalStatus, Done for the others. After a Wait, the next event comes from outside or is
// DeadlinePassed.
struct Step {
  Event event;
  int at_ms;
  std::string expected;
};
using Steps = std::vector<Step>;

// An Outcome without an error; StopRequested and AdministrationEnded both carry an Outcome, so the
// two helpers serve either event.
Outcome ok() { return {}; }
Outcome error(std::string text) { return std::unexpected(common::Error(std::move(text))); }

// The wording is compared exactly, brackets of describe included, so a changed message in the
// machine has to be changed here too.
const std::string kReady = "WriteLine(Ostrevane administration ready. Press Ctrl+C to stop.)";
// Expected just where FinalStatus reports no failure; a failed status leads to a warning or an
// error in its place.
const std::string kClean = "WriteLine(Ostrevane host stopped cleanly.)";

// Start-up until the wait loop, at time 10.
Steps until_serving() {
  // Begin at 0 with 90 s allowed gives the deadline 90000. The administration's reply ends that
  // deadline, which is why the last wait has none. The VPN is started only after the reply, and
  // the ready line is written only after ReportReady is done.
  return {{Begin{}, 0, "Wait(90000)"},
          {AdministrationReplied{true}, 10, "StartVpn"},
          {VpnStartAnswered{}, 10, "ReportReady"},
          {Done{}, 10, kReady},
          {Done{}, 10, "Wait()"}};
}

// Joins pieces of a sequence. The left side is taken by value, so a temporary from until_serving()
// is extended without copying its steps, while a shared constant such as kStopAsked on the right
// is copied and stays intact for the other cases.
Steps operator+(Steps a, const Steps& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A stop request at 1000 with the VPN run still going: the deadline is 61000.
const Steps kStopAsked = {{StopRequested{ok()}, 1000, "ShutDownAdministration"},
                          {Done{}, 1000, "StopVpn"},
                          {VpnRunning{true}, 1000, "Wait(61000)"}};

// A named sequence for one machine. The flag has a default, so a row gives it only when the case
// depends on kernel forwarding.
struct Case {
  const char* name;
  Steps steps;
  bool kernel_forwarding = false;
};

// The rows pin down which events wait and which act at once. During start-up a stop request,
// failed or not, and the end of notifications are kept: a stop at 5 is answered with the unchanged
// Wait(90000) and takes effect at 10, after the ready line. The administration's end is not kept
// there and finishes the run immediately. While stopping, its successful end is kept until the VPN
// run has ended, but a failed end seen after the VPN run has ended becomes the result.
TEST(HostRun, SequencesOfEvents) {
  // Two deadline rules are easiest to follow in numbers. A deadline event counts by its time: at
  // 89999 the wait is repeated, at 90000 start-up fails. At the stop deadline the VPN is looked at
  // once more, and only a run still going gives the error. Without notifications the next look is
  // 20 ms ahead but no later than the stop deadline: 1100 gives 1120, while 60990 gives 61000 and
  // not 61010. A row may end before Finish when the rest is covered by another row.
  const Case cases[] = {
      {"a clean run",
       until_serving() + Steps{{StatusChanged{}, 500, "Wait()"}} + kStopAsked +
           Steps{{StatusChanged{}, 1500, "CheckVpn"},
                 {VpnRunning{false}, 1500, "Wait()"},
                 {AdministrationEnded{ok()}, 1600, "ReadFinalStatus"},
                 {FinalStatus{false, "Stopped"}, 1600, kClean},
                 {Done{}, 1600, "Finish(ok)"}}},
      {"stop during start-up: kept until the host is ready, then the stop sequence at once",
       Steps{{Begin{}, 0, "Wait(90000)"},
             {StopRequested{ok()}, 5, "Wait(90000)"},
             {StatusChanged{}, 6, "Wait(90000)"},
             {AdministrationReplied{true}, 10, "StartVpn"},
             {VpnStartAnswered{}, 10, "ReportReady"},
             {Done{}, 10, kReady},
             {Done{}, 10, "ShutDownAdministration"},
             {Done{}, 10, "StopVpn"},
             {VpnRunning{false}, 10, "Wait()"},
             {AdministrationEnded{ok()}, 20, "ReadFinalStatus"},
             {FinalStatus{false, "Stopped"}, 20, kClean},
             {Done{}, 20, "Finish(ok)"}}},
      {"a stop request that failed during start-up ends the host once it is ready",
       Steps{{Begin{}, 0, "Wait(90000)"},
             {StopRequested{error("cannot wait for Ctrl+C")}, 5, "Wait(90000)"},
             {AdministrationReplied{true}, 10, "StartVpn"},
             {VpnStartAnswered{}, 10, "ReportReady"},
             {Done{}, 10, kReady},
             {Done{}, 10, "Finish(cannot wait for Ctrl+C)"}}},
      {"a failed stop request while serving ends the host without stopping anything",
       until_serving() + Steps{{StopRequested{error("cannot wait for Ctrl+C")}, 50, "Finish(cannot wait for Ctrl+C)"}}},
      {"the administration's start-up deadline: an early or stale deadline changes nothing",
       Steps{{Begin{}, 0, "Wait(90000)"},
             {StatusChanged{}, 10, "Wait(90000)"},
             {DeadlinePassed{}, 89999, "Wait(90000)"},
             {DeadlinePassed{}, 90000, "Finish(browser administration startup exceeded its deadline)"}}},
      {"a reply dropped unanswered",
       Steps{{Begin{}, 0, "Wait(90000)"},
             {AdministrationReplied{false}, 3, "Finish(browser administration did not start)"}}},
      {"an administration that completes during start-up",
       Steps{{Begin{}, 0, "Wait(90000)"},
             {AdministrationEnded{ok()}, 3, "Finish(browser administration ended during startup)"}}},
      {"an administration that fails during start-up",
       Steps{{Begin{}, 0, "Wait(90000)"},
             {AdministrationEnded{error("browser administration server stopped")}, 3,
              "Finish(browser administration server stopped)"}}},
      {"a refused VPN start is logged and the host still gets ready",
       Steps{{Begin{}, 0, "Wait(90000)"},
             {AdministrationReplied{true}, 10, "StartVpn"},
             {VpnStartAnswered{"service state error: backend runtime is unavailable"}, 10,
              "Log(ERROR Ostrevane host startup failed; its administration page stays available; "
              "error=service state error: backend runtime is unavailable)"},
             {Done{}, 10, "ReportReady"},
             {Done{}, 10, kReady},
             {Done{}, 10, "Wait()"},
             {StopRequested{ok()}, 100, "ShutDownAdministration"}}},
      {"a VPN run that outlives the stop deadline; the administration's end is kept meanwhile",
       until_serving() + kStopAsked +
           Steps{{StatusChanged{}, 2000, "CheckVpn"},
                 {VpnRunning{true}, 2000, "Wait(61000)"},
                 {AdministrationEnded{ok()}, 2500, "Wait(61000)"},
                 {DeadlinePassed{}, 61000, "CheckVpn"},
                 {VpnRunning{true}, 61000, "Finish(host shutdown exceeded its deadline)"}}},
      {"a VPN run found ended at the deadline's look goes on to the kept administration end",
       until_serving() + kStopAsked +
           Steps{{AdministrationEnded{ok()}, 2500, "Wait(61000)"},
                 {DeadlinePassed{}, 61000, "CheckVpn"},
                 {VpnRunning{false}, 61000, "ReadFinalStatus"},
                 {FinalStatus{false, ""}, 61000, kClean}}},
      {"status changes that stopped being reported: looked at every 20 ms until the deadline",
       until_serving() + kStopAsked +
           Steps{{NotificationsEnded{}, 1100, "CheckVpn"},
                 {VpnRunning{true}, 1100, "Wait(1120)"},
                 {DeadlinePassed{}, 1120, "CheckVpn"},
                 {VpnRunning{true}, 1120, "Wait(1140)"},
                 {DeadlinePassed{}, 60990, "CheckVpn"},
                 {VpnRunning{true}, 60990, "Wait(61000)"},
                 {DeadlinePassed{}, 61000, "CheckVpn"},
                 {VpnRunning{false}, 61000, "Wait()"}}},
      {"an administration that completes while serving stops the VPN without waiting for it",
       until_serving() + Steps{{AdministrationEnded{ok()}, 300, "StopVpn"},
                               {VpnRunning{true}, 300, "Finish(browser administration ended unexpectedly)"}}},
      {"an administration that fails while serving",
       until_serving() + Steps{{AdministrationEnded{error("local administration did not stop before its deadline")},
                                300, "StopVpn"},
                               {VpnRunning{false}, 300, "Finish(local administration did not stop before its deadline)"}}},
      {"an administration that fails while stopping",
       until_serving() + kStopAsked +
           Steps{{StatusChanged{}, 1200, "CheckVpn"},
                 {VpnRunning{false}, 1200, "Wait()"},
                 {AdministrationEnded{error("local administration did not stop before its deadline")}, 1300,
                  "Finish(local administration did not stop before its deadline)"}}},
      {"a failed VPN run without kernel forwarding is a warning",
       until_serving() + kStopAsked +
           Steps{{StatusChanged{}, 1200, "CheckVpn"},
                 {VpnRunning{false}, 1200, "Wait()"},
                 {AdministrationEnded{ok()}, 1300, "ReadFinalStatus"},
                 {FinalStatus{true, "service state error: the relay refused this host"}, 1300,
                  "Log(WARN Ostrevane quit after a VPN failure; message=service state error: the relay refused this host)"},
                 {Done{}, 1300, "Finish(ok)"}}},
      {"a failed VPN run with kernel forwarding needs the network repaired",
       until_serving() + kStopAsked +
           Steps{{StatusChanged{}, 1200, "CheckVpn"},
                 {VpnRunning{false}, 1200, "Wait()"},
                 {AdministrationEnded{ok()}, 1300, "ReadFinalStatus"},
                 {FinalStatus{true, "service state error: the relay refused this host"}, 1300,
                  "Finish(Ostrevane network recovery needs attention: service state error: the relay refused this host)"},
                 {StatusChanged{}, 1400,
                  "Finish(Ostrevane network recovery needs attention: service state error: the relay refused this host)"}},
       true},
      {"status changes that stopped being reported while serving end the host",
       until_serving() + Steps{{NotificationsEnded{}, 40, "Finish(host notifications ended unexpectedly)"}}},
      {"... and during start-up, once the host is ready",
       Steps{{Begin{}, 0, "Wait(90000)"},
             {NotificationsEnded{}, 5, "Wait(90000)"},
             {AdministrationReplied{true}, 10, "StartVpn"},
             {VpnStartAnswered{}, 10, "ReportReady"},
             {Done{}, 10, kReady},
             {Done{}, 10, "Finish(host notifications ended unexpectedly)"}}},
  };
  for (const auto& c : cases) {
    // Names the case in each failure below, since the line number is the same for all rows.
    SCOPED_TRACE(c.name);
    // A new machine for each case, because it carries kept events and deadlines from one step to
    // the next. The two limits produce the numbers in the rows: 0 + 90 s is 90000, and a stop at
    // 1000 + 60 s is 61000.
    HostRun run({.startup_deadline = 90s, .stop_deadline = 60s, .kernel_forwarding = c.kernel_forwarding});
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& step = c.steps[i];
      // Each step calls resume exactly once, as the call moves the machine on. A mismatch does not
      // end the case, so later steps may fail merely because an earlier one went astray: look at
      // the lowest step number first.
      EXPECT_EQ(describe(run.resume(step.event, kStart + std::chrono::milliseconds(step.at_ms))), step.expected)
          << "step " << i;
    }
  }
}

}  // namespace daemon_host_run_test
}  // namespace ostrevane_host::daemon::host_run
