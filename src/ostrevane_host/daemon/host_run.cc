/*
 * Moves a host run from start to finish one event at a time: `resume` picks the step by `phase_`,
 * and the step sets the next phase and returns the next action. The usual path starts the
 * administration, then the VPN, reports readiness and serves; a stop request shuts the
 * administration down, stops the VPN, waits for both to end and reads the final status. What
 * arrives too early is kept in `stop_`, `administration_` or `notifications_ended_` until a later
 * phase uses it.
 */
#include "ostrevane_host/daemon/host_run.h"

#include <algorithm>
#include <utility>

namespace ostrevane_host::daemon::host_run {

namespace {

Outcome failure(std::string text) { return std::unexpected(common::Error(std::move(text))); }

// Points into `event`, or is null when it holds another kind, so a handler can test the kind and
// move the payload out.
template <typename T>
T* as(Event& event) {
  return std::get_if<T>(&event);
}

}  // namespace

Action HostRun::resume(Event event, Clock::time_point now) {
  switch (phase_) {
    case Phase::NotBegun:
      if (!as<Begin>(event)) return wait();
      startup_deadline_ = now + settings_.startup_deadline;
      phase_ = Phase::StartingAdministration;
      return wait();
    case Phase::StartingAdministration:
      return on_starting_administration(event, now);
    case Phase::StartingVpn:
      if (auto* answer = as<VpnStartAnswered>(event)) {
        // A refused start does not end the run: once logged, it goes through the same readiness
        // steps to Serving.
        if (answer->refusal) {
          phase_ = Phase::ReportingRefusal;
          return Log{common::log::Level::Error, "Ostrevane host startup failed; its administration page stays available",
                     "error", std::move(*answer->refusal)};
        }
        phase_ = Phase::ReportingReady;
        return ReportReady{};
      }
      return wait();
    case Phase::ReportingRefusal:
      if (!as<Done>(event)) return wait();
      phase_ = Phase::ReportingReady;
      return ReportReady{};
    case Phase::ReportingReady:
      if (!as<Done>(event)) return wait();
      phase_ = Phase::WritingReady;
      return WriteLine{std::string(kReadyLine)};
    case Phase::WritingReady:
      if (!as<Done>(event)) return wait();
      return serve();
    case Phase::Serving:
      return on_serving(event);
    case Phase::StoppingAfterAdministration:
      // The answer's value is not looked at: this path does not wait for the VPN run to end, and
      // its outcome is an error either way.
      if (!as<VpnRunning>(event)) return wait();
      if (!*administration_) return finish(std::unexpected(administration_->error()));
      return finish(failure("browser administration ended unexpectedly"));
    case Phase::ShuttingDownAdministration:
      if (!as<Done>(event)) return wait();
      phase_ = Phase::StoppingVpn;
      return StopVpn{};
    case Phase::StoppingVpn:
      return on_stopping_vpn(event, now);
    case Phase::StoppingAdministration:
      return on_stopping_administration(event);
    case Phase::ReadingFinalStatus:
      if (auto* status = as<FinalStatus>(event)) return on_final_status(*status);
      return wait();
    case Phase::ReportingFinal:
      if (!as<Done>(event)) return wait();
      return finish({});
    case Phase::Finished:
      return Finish{final_};
  }
  return Finish{final_};
}

Action HostRun::on_starting_administration(Event& event, Clock::time_point now) {
  if (auto* stop = as<StopRequested>(event)) {
    stop_ = std::move(stop->outcome);  // acted on once the host is ready
  } else if (auto* replied = as<AdministrationReplied>(event)) {
    if (!replied->started) return finish(failure("browser administration did not start"));
    phase_ = Phase::StartingVpn;
    return StartVpn{};
  } else if (auto* ended = as<AdministrationEnded>(event)) {
    if (!ended->outcome) return finish(std::unexpected(ended->outcome.error()));
    return finish(failure("browser administration ended during startup"));
  } else if (as<NotificationsEnded>(event)) {
    notifications_ended_ = true;
  } else if (as<DeadlinePassed>(event) && now >= startup_deadline_) {
    // The time is checked too, so an early DeadlinePassed only waits again: begun at 0 s with 90 s
    // allowed, one at 89 s gives a Wait until 90 s.
    return finish(failure("browser administration startup exceeded its deadline"));
  }
  return wait();
}

Action HostRun::serve() {
  phase_ = Phase::Serving;
  // A kept stop request is replayed as if it had just come, and goes before ended notifications:
  // with both kept, a successful request still gets the orderly stop.
  if (stop_) {
    Event kept = StopRequested{std::move(*stop_)};
    stop_.reset();
    return on_serving(kept);
  }
  if (notifications_ended_) return finish(failure("host notifications ended unexpectedly"));
  return wait();
}

Action HostRun::on_serving(Event& event) {
  if (auto* stop = as<StopRequested>(event)) {
    // A failed stop request ends the host at once, without the orderly stop.
    if (!stop->outcome) return finish(std::unexpected(stop->outcome.error()));
    phase_ = Phase::ShuttingDownAdministration;
    return ShutDownAdministration{};
  }
  if (auto* ended = as<AdministrationEnded>(event)) {
    administration_ = std::move(ended->outcome);
    phase_ = Phase::StoppingAfterAdministration;
    return StopVpn{};
  }
  if (as<NotificationsEnded>(event)) return finish(failure("host notifications ended unexpectedly"));
  return wait();  // a status change starts the next pass and changes nothing else
}

Action HostRun::on_stopping_vpn(Event& event, Clock::time_point now) {
  if (auto* answer = as<VpnRunning>(event)) {
    // Set by the first answer only: one at 100 s with 60 s allowed gives 160 s, and later answers
    // do not move it.
    if (!stop_deadline_) stop_deadline_ = now + settings_.stop_deadline;  // from the stop request
    // Tested before the deadline, so a run found ended at 161 s still counts as stopped.
    if (!answer->running) return stop_administration();
    if (now >= *stop_deadline_) return finish(failure("host shutdown exceeded its deadline"));
    return wait_for_vpn(now);
  }
  if (auto* ended = as<AdministrationEnded>(event)) {
    administration_ = std::move(ended->outcome);  // awaited once the VPN run has ended
    return wait_for_vpn(now);
  }
  if (as<NotificationsEnded>(event)) {
    notifications_ended_ = true;
    return CheckVpn{};
  }
  if (as<StatusChanged>(event) || as<DeadlinePassed>(event)) return CheckVpn{};
  return wait_for_vpn(now);
}

Action HostRun::wait_for_vpn(Clock::time_point now) {
  // While changes are reported, the deadline alone bounds the wait. Afterwards, with a deadline at
  // 160 s and a 20 ms poll, a call at 100 s waits until 100.02 s and one at 159.99 s until 160 s.
  if (!notifications_ended_ || !stop_deadline_) return Wait{stop_deadline_};
  // Nothing reports the end of the run any more: look again now and then until the deadline.
  return Wait{std::min(*stop_deadline_, now + settings_.unobserved_poll)};
}

Action HostRun::stop_administration() {
  phase_ = Phase::StoppingAdministration;
  // The administration may have ended while the VPN was stopping; that event is already consumed,
  // so its kept outcome is handled here instead of waiting for another.
  if (administration_) {
    Event kept = AdministrationEnded{std::move(*administration_)};
    administration_.reset();
    return on_stopping_administration(kept);
  }
  return wait();
}

Action HostRun::on_stopping_administration(Event& event) {
  auto* ended = as<AdministrationEnded>(event);
  if (!ended) return wait();
  if (!ended->outcome) return finish(std::unexpected(ended->outcome.error()));
  phase_ = Phase::ReadingFinalStatus;
  return ReadFinalStatus{};
}

Action HostRun::on_final_status(const FinalStatus& status) {
  // With kernel forwarding a failed VPN run makes the host's outcome an error; without it the
  // failure is logged as a warning and the host still finishes successfully.
  if (status.failed && settings_.kernel_forwarding) {
    return finish(failure("Ostrevane network recovery needs attention: " + status.message));
  }
  phase_ = Phase::ReportingFinal;
  if (status.failed) return Log{common::log::Level::Warn, "Ostrevane quit after a VPN failure", "message", status.message};
  return WriteLine{std::string(kStoppedCleanlyLine)};
}

Action HostRun::wait() const {
  switch (phase_) {
    case Phase::StartingAdministration:
      return Wait{startup_deadline_};
    case Phase::StoppingVpn:
      return Wait{stop_deadline_};
    default:
      return Wait{};
  }
}

Action HostRun::finish(Outcome outcome) {
  phase_ = Phase::Finished;
  // Copied before the move below, because `resume` hands the same outcome out again for later
  // events.
  final_ = outcome;
  return Finish{std::move(outcome)};
}

}  // namespace ostrevane_host::daemon::host_run
