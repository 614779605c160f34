/*
 * Takes confirmed pairings from a queue and turns each into a registered, admitted device or a
 * failure code. `task` handles one pairing at a time and gives it to `run`, which checks the
 * account link, stores a pending registration, waits for a report that covers its revision, then
 * installs the allowlist and confirms the registration. Registry changes go through
 * `on_blocking_pool`; the report arrives over a watched channel, read by `poll_answer`. The first
 * failure is kept in `Outcome`, skips the remaining steps and, once a registration is stored,
 * starts the undo; the pairing is finished in either case.
 */
#include "mesh_vpn/home_runtime/enrollment.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "common/log.h"
#include "common/rt/runtime.h"
#include "common/rt/select.h"
#include "common/rt/task_set.h"
#include "common/uuid.h"
#include "mesh_vpn/home_runtime/allowlist.h"
#include "mesh_vpn/home_runtime/home_runtime.h"
#include "mesh_vpn/label.h"
#include "mesh_vpn/status.h"

namespace mesh_vpn::home_runtime::enrollment {

namespace asio = boost::asio;
namespace rt = common::rt;
using mesh::host_reporting::HostReportRejection;
using mesh::host_reporting::HostReportState;

namespace {

constexpr std::string_view kTarget = "mesh_vpn::home_runtime::enrollment";

std::string status_text(const HostReportState& state) {
  switch (state.status) {
    case HostReportState::Status::Available:
      return "Available";
    case HostReportState::Status::Unavailable:
      return "Unavailable";
    case HostReportState::Status::Rejected:
      break;
  }
  // A rejection that carries no reason reads as `Other`, the same default that `verdict` uses.
  return "Rejected(" + std::string(mesh::host_reporting::rejection_name(state.rejection.value_or(HostReportRejection::Other))) + ")";
}

std::string pending_text(const std::optional<bool>& pending) {
  if (!pending) return "none";
  return *pending ? "true" : "false";
}

// `Available` alone isn't enough: a report that covers the revision but doesn't name the device
// among the confirmed is `Rejected`. Only two rejection reasons keep a failure of their own.
common::Result<void, EnrollmentFailure> verdict(const HostReportState& state, bool allowed) {
  switch (state.status) {
    case HostReportState::Status::Available:
      if (allowed) return {};
      return std::unexpected(EnrollmentFailure::Rejected);
    case HostReportState::Status::Unavailable:
      return std::unexpected(EnrollmentFailure::RegistrationUnavailable);
    case HostReportState::Status::Rejected:
      break;
  }
  switch (state.rejection.value_or(HostReportRejection::Other)) {
    case HostReportRejection::IdentityOwnership:
      return std::unexpected(EnrollmentFailure::IdentityOwnership);
    case HostReportRejection::UnknownHost:
      return std::unexpected(EnrollmentFailure::AccountNotLinked);
    case HostReportRejection::InvalidMetadata:
    case HostReportRejection::Other:
      break;
  }
  return std::unexpected(EnrollmentFailure::Rejected);
}

// Runs a registry change on the runtime's blocking pool with its own copies of what it needs.
// A job that throws, or one the pool dropped, is `State` "device registry worker failed: " and
// the failure's text.
template <typename T, typename Job>
asio::awaitable<common::Result<T, VpnError>> on_blocking_pool(HomeHostRuntime& runtime, Job job) {
  // An exception is turned into a value inside the job, so the pool's own failure and the job's
  // stay apart: the first is an error in `done`, the second an error inside it.
  auto guarded = [job = std::move(job)]() mutable -> common::Result<T, VpnError> {
    try {
      return job();
    } catch (const std::exception& e) {
      return std::unexpected(VpnError::state(std::string("device registry worker failed: ") + e.what()));
    } catch (...) {
      return std::unexpected(VpnError::state("device registry worker failed: unknown failure"));
    }
  };
  // Without a pool the job runs right here, on the caller's executor, and blocks it for as long as
  // it takes.
  if (!runtime.blocking) co_return guarded();
  auto done = co_await runtime.blocking->spawn_blocking(std::move(guarded));
  if (!done) {
    co_return std::unexpected(VpnError::state("device registry worker failed: " + std::string(done.error().text)));
  }
  co_return std::move(*done);
}

// Restores the allowlist to the registry's own; a failure is logged.
asio::awaitable<void> restore_allowlist(const RunInputs& inputs) {
  // Both callers go on whatever the result, so a failure ends here.
  auto restored = co_await update_device_allowlist(*inputs.runtime, *inputs.run);
  if (!restored) {
    common::log::error(kTarget, "Ostrevane device allowlist could not be restored", {{"error", restored.error().text()}});
  }
}

// The newest state not yet seen, when it answers for the device.
std::optional<common::Result<void, EnrollmentFailure>> poll_answer(ReportReceiver& receiver,
                                                                  const std::string& device_identity,
                                                                  std::uint64_t revision) {
  // Several stores since the last look are seen as one: only the newest counts.
  auto [state, version] = receiver.channel->snapshot();
  if (version == receiver.seen) return std::nullopt;
  // Marked as seen before the tests below, so a state that doesn't answer is not examined again.
  receiver.seen = version;
  // With a registration stored at revision 7, a state for 6 is passed over, while 7 or 8 answers.
  // `pending` must be present, but whether it is true or false changes only the log line.
  if (!state.pending || state.revision < revision) return std::nullopt;
  const bool allowed =
      std::find(state.confirmed.begin(), state.confirmed.end(), device_identity) != state.confirmed.end();
  common::log::info(kTarget, "Ostrevane answered the device report",
                    {{"client", label::abbreviate_label(device_identity)},
                     {"revision", state.revision},
                     {"status", status_text(state)},
                     {"allowed", allowed ? "true" : "false"},
                     {"pending_relays", pending_text(state.pending)}});
  return verdict(state, allowed);
}


// Waits for the website's answer, bounded by the pairing deadline: an answer that is ready wins
// over a deadline that has passed as well. None: the deadline came first.
asio::awaitable<std::optional<common::Result<void, EnrollmentFailure>>> answer_before(ReportReceiver& receiver,
                                                                                      std::string identity,
                                                                                      std::uint64_t revision,
                                                                                      rt::Clock& clock,
                                                                                      rt::Clock::Instant deadline) {
  // The receiver is borrowed, so the caller must keep it alive until this wait ends.
  auto answer = report_device(receiver, identity, revision);
  auto timer = clock.sleep_until(deadline);
  auto first = co_await rt::select_biased(std::move(answer), std::move(timer));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  // The deadline woke first; an answer stored by then still counts.
  co_return poll_answer(receiver, identity, revision);
}

// The result of a run: success carries whether a new registration was confirmed.
struct Outcome {
  std::optional<EnrollmentFailure> failure;
  bool stored = false;  // the registration was stored (undo on failure)
};

// `run` returns nothing, while the task set in `task` expects a result to join.
asio::awaitable<common::Result<void, VpnError>> run_task(RunInputs inputs) {
  co_await run(std::move(inputs));
  co_return common::Result<void, VpnError>{};
}

}  // namespace

std::string_view failure_name(EnrollmentFailure failure) {
  switch (failure) {
    case EnrollmentFailure::Unspecified:
      return "Unspecified";
    case EnrollmentFailure::Capacity:
      return "Capacity";
    case EnrollmentFailure::AccountNotLinked:
      return "AccountNotLinked";
    case EnrollmentFailure::IdentityOwnership:
      return "IdentityOwnership";
    case EnrollmentFailure::RegistrationUnavailable:
      return "RegistrationUnavailable";
    case EnrollmentFailure::Rejected:
      return "Rejected";
  }
  return "Unspecified";
}

ReportReceiver ReportReceiver::subscribe(std::shared_ptr<const mesh::host_reporting::ReportStateChannel> channel) {
  // The version is read before `channel` is moved into the receiver. Starting at the current
  // version hides whatever the channel holds already: only a later store can answer.
  const auto seen = channel->snapshot().second;
  return ReportReceiver{.channel = std::move(channel), .seen = seen};
}

asio::awaitable<common::Result<void, EnrollmentFailure>> report_device(ReportReceiver& receiver,
                                                                     std::string device_identity,
                                                                     std::uint64_t revision) {
  for (;;) {
    // Polling comes before waiting, so a state stored between the subscription and this call is
    // found at once. `poll_answer` moves `seen` on, so each wait is for something newer. There is
    // no time limit here; `answer_before` and the cancellation race in `run` bound it.
    if (auto answer = poll_answer(receiver, device_identity, revision)) co_return std::move(*answer);
    (void)co_await receiver.channel->changed(receiver.seen);
  }
}

asio::awaitable<void> run(RunInputs inputs) {
  auto& runtime = *inputs.runtime;
  const auto& confirmed = inputs.confirmed;
  const auto client = label::abbreviate_label(confirmed.client_identity);
  Outcome outcome;
  bool already_registered = false;
  DeviceRegistration registration;

  // The precheck: the run's record, its account link and the website's view of it.
  const auto state = runtime.state_snapshot();
  if (!state) {
    outcome.failure = EnrollmentFailure::RegistrationUnavailable;
  } else {
    const auto unrecognised = runtime.status ? runtime.status->unrecognised_host() : std::nullopt;
    // The account counts as not linked when there is no linked host id, or when the status reports
    // that very id as unrecognised; an unrecognised id other than the linked one doesn't matter.
    if (!state->linked_host_id || (unrecognised && *unrecognised == *state->linked_host_id)) {
      outcome.failure = EnrollmentFailure::AccountNotLinked;
    } else {
      const auto found = runtime.device_registry->lookup(confirmed.client_identity);
      // Remembered from before anything is stored: it decides at the end whether a late finish may
      // withdraw the device.
      already_registered = found && found->confirmed;
      common::log::info(kTarget, "Home device enrollment precheck passed",
                        {{"client", client}, {"already_registered", already_registered ? "true" : "false"}});
    }
  }

  if (!outcome.failure) {
    registration.client_identity = confirmed.client_identity;
    registration.display_name = confirmed.client_name;
    // The two ids mark this one attempt: the allowlist entry and `confirm` carry both, and
    // `withdraw` the first.
    registration.pairing_id = common::uuid::random_v4();
    registration.confirmation_request_id = common::uuid::random_v4();
    registration.confirmed = false;
    // Subscribed before the registration is stored: only reports made after it can answer.
    auto receiver = ReportReceiver::subscribe(runtime.report_state);
    auto registry = runtime.device_registry;
    // The job copies the shared pointer and the registration, so it doesn't depend on this
    // coroutine's frame while it runs on the pool.
    auto register_job = [registry, registration] { return registry->register_pending(registration); };
    auto stored = co_await on_blocking_pool<std::uint64_t>(runtime, std::move(register_job));
    if (!stored) {
      outcome.failure = stored.error().kind() == VpnError::Kind::State ? EnrollmentFailure::Capacity
                                                                       : EnrollmentFailure::Unspecified;
    } else {
      outcome.stored = true;
      const auto revision = *stored;
      common::log::info(kTarget, "Home device reported to Ostrevane for confirmation",
                        {{"client", client}, {"revision", revision}});

      auto& clock = *runtime.pairing->clock;
      auto answer = answer_before(receiver, confirmed.client_identity, revision, clock, confirmed.deadline);
      auto cancelled = inputs.token.cancelled();
      // Cancellation and the answer race with no preference, so an answer can win although the
      // token is cancelled too; the later `is_cancelled` test catches that case before anything is
      // admitted.
      auto first = co_await rt::select_random(std::move(cancelled), std::move(answer));
      if (first.index() == 0) {
        outcome.failure = EnrollmentFailure::RegistrationUnavailable;
      } else if (auto& answered = std::get<1>(first); !answered) {
        common::log::warn(kTarget, "Ostrevane did not confirm the device before pairing expired", {{"client", client}});
        outcome.failure = EnrollmentFailure::RegistrationUnavailable;
      } else if (!*answered) {
        // `answered` is empty when the deadline came first; otherwise it holds the verdict, whose
        // failure is taken over unchanged.
        outcome.failure = answered->error();
      } else if (inputs.token.is_cancelled()) {
        outcome.failure = EnrollmentFailure::RegistrationUnavailable;
      } else {
        // Admission: the lock is held from the allowlist through the confirmation, so no other
        // application installs an allowlist between the two.
        auto permit = co_await allowlist_lock(runtime).acquire();
        if (!permit) {
          outcome.failure = EnrollmentFailure::Unspecified;
        } else {
          // The registration is still pending at this point, so the device is handed to the
          // allowlist explicitly. With the allowlist first and the confirmation second, a failed
          // application leaves nothing confirmed.
          std::optional<EnrollingDevice> enrolling(EnrollingDevice{
              .identity = registration.client_identity,
              .pairing_id = registration.pairing_id,
              .confirmation_request_id = registration.confirmation_request_id});
          auto applied = co_await apply_device_allowlist(runtime, *inputs.run, std::move(enrolling), true);
          // An error and a plain `false` count alike: without an applied allowlist the
          // registration isn't confirmed.
          if (!applied || !*applied) {
            outcome.failure = EnrollmentFailure::Unspecified;
          } else {
            auto confirm_job = [registry, registration] {
              return registry->confirm(registration.client_identity, registration.pairing_id,
                                       registration.confirmation_request_id);
            };
            auto confirmed_now = co_await on_blocking_pool<std::uint64_t>(runtime, std::move(confirm_job));
            if (!confirmed_now) outcome.failure = EnrollmentFailure::Unspecified;
          }
          // Released before the undo below applies the allowlist again.
          permit->release();
        }
      }
    }
  }

  // The undo of a failure after the registration was stored; every step runs.
  if (outcome.failure && outcome.stored) {
    // Discard before restore: the allowlist is set back to what the registry holds, so the
    // registry must be put right first. A failed discard is logged and doesn't keep the restore
    // from running.
    auto registry = runtime.device_registry;
    auto discard_job = [registry] { return registry->discard_pending(); };
    auto discarded = co_await on_blocking_pool<bool>(runtime, std::move(discard_job));
    if (!discarded) {
      common::log::error(kTarget, "unconfirmed Ostrevane device could not be withdrawn",
                         {{"error", discarded.error().text()}});
    }
    co_await restore_allowlist(inputs);
  }

  if (outcome.failure) {
    common::log::warn(kTarget, "Home device enrollment failed",
                      {{"client", client}, {"failure", failure_name(*outcome.failure)}});
  } else {
    common::log::info(kTarget, "Home device enrollment confirmed and admitted", {{"client", client}});
  }

  std::optional<std::uint8_t> failure;
  // The pairing gets the failure as its number; an empty value stands for success.
  if (outcome.failure) failure = static_cast<std::uint8_t>(*outcome.failure);
  const bool ended = pairing::host::finish(*runtime.pairing, inputs.pair_id, failure);
  // A false `ended` means the pairing was over already. Nothing is withdrawn after a failure,
  // which was undone above if it had stored anything, nor for a device confirmed before this run,
  // which stays registered.
  if (!ended && !outcome.failure && !already_registered) {
    // The pairing ended while the device was admitted (a Home runtime reset): the device must not
    // stay enrolled without the pairing that the administrator saw complete.
    common::log::warn(kTarget, "Home device enrollment finished after its pairing ended");
    auto registry = runtime.device_registry;
    auto withdraw_job = [registry, registration] {
      return registry->withdraw(registration.client_identity, registration.pairing_id);
    };
    auto withdrawn = co_await on_blocking_pool<bool>(runtime, std::move(withdraw_job));
    if (!withdrawn) {
      common::log::error(kTarget, "undelivered Ostrevane device enrollment could not be retracted",
                         {{"error", withdrawn.error().text()}});
    }
    co_await restore_allowlist(inputs);
  }
  // Runs on success and failure alike, after the registry and allowlist changes are done.
  if (runtime.status) runtime.status->notify_observer();
}

asio::awaitable<common::Result<void, VpnError>> task(pairing::host::EnrollmentReceiver queue,
                                                   std::shared_ptr<HomeHostRuntime> runtime,
                                                   std::shared_ptr<admission::AdmissionState> run_handle,
                                                   rt::CancellationToken token) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // The two waits are used up by the selection, so each round builds new ones.
    auto cancelled = token.cancelled();
    auto ready = queue.ready();
    auto first = co_await rt::select_random(std::move(cancelled), std::move(ready));
    if (first.index() == 0) co_return common::Result<void, VpnError>{};
    auto pair_id = queue.try_receive();
    // `ready` can wake without an item: a finished queue ends the task with success, otherwise the
    // loop waits again.
    if (!pair_id) {
      if (queue.is_finished()) co_return common::Result<void, VpnError>{};
      continue;
    }
    auto confirmed = pairing::host::commit_confirmed(*runtime->pairing, *pair_id);
    // A pairing that can't be committed is still finished, with `Unspecified`, so that it doesn't
    // stay open; the loop then takes the next one.
    if (!confirmed) {
      (void)pairing::host::finish(*runtime->pairing, *pair_id, static_cast<std::uint8_t>(EnrollmentFailure::Unspecified));
      common::log::warn(kTarget, "Home pairing could not start enrollment", {{"error", confirmed.error().text()}});
      continue;
    }
    RunInputs inputs{.confirmed = std::move(*confirmed),
                     .runtime = runtime,
                     .run = run_handle,
                     .token = token,
                     .pair_id = *pair_id};
    // A task of its own, awaited: what it throws stays in it.
    rt::TaskSet<common::Result<void, VpnError>> runs(executor);
    runs.spawn(run_task(std::move(inputs)));
    // Joining before the next receive keeps enrollments one at a time. The undo in `run` relies on
    // that: `discard_pending` names no device, so it can't tell one run's registration from
    // another's.
    auto ended = co_await runs.join_next();
    if (ended && !*ended) {
      common::log::error(kTarget, "Home device enrollment task failed", {{"error", ended->error().text()}});
    }
  }
}

}  // namespace mesh_vpn::home_runtime::enrollment
