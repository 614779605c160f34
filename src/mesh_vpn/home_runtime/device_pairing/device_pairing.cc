/*
 * Opens a device pairing invitation on a running, linked Home host and returns its code,
 * identifier and remaining lifetime. The work goes through prepare, which first waits until a host
 * report settles the device registry's present revision, then creates the invitation locally, and
 * only then reads the signing key and opens the relay-side window for it. The attachment state is
 * read again after the waits, because the run or the account link can change while the coroutine
 * is suspended. A refusal before the invitation exists needs no cleanup, while one from the later
 * steps makes prepare fail the invitation and tell the observer.
 */
#include "mesh_vpn/home_runtime/device_pairing/device_pairing.h"

#include <limits>
#include <utility>

#include "common/log.h"
#include "common/rt/select.h"
#include "mesh_vpn/mesh/host_reporting/device_pairing.h"
#include "mesh_vpn/mesh/host_reporting/host_reporting.h"
#include "mesh_vpn/pairing/frame.h"
#include "mesh_vpn/pairing/host.h"
#include "mesh_vpn/pairing/pairing.h"
#include "mesh_vpn/status.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"

namespace mesh_vpn::home_runtime::device_pairing {

namespace {

namespace host = pairing::host;
namespace reporting = mesh::host_reporting;
constexpr std::string_view kTarget = "mesh_vpn::home_runtime::device_pairing";

// A report that settles the question for the registry's `revision`: accepted with nothing pending,
// or refused by the website; a failed report or one still pending does not.
bool confirmed(const reporting::HostReportState& state, std::uint64_t revision) {
  // An unset pending flag settles nothing, and neither does a report on another revision: with the
  // registry at 8, a report for 7 says nothing about the latest change.
  if (!state.pending || state.revision != revision) return false;
  using Status = reporting::HostReportState::Status;
  return (state.status == Status::Available && !*state.pending) || state.status == Status::Rejected;
}

// A host identifier alone is not enough: the link also fails when the status record holds that
// same identifier as unrecognised. An unrecognised identifier that differs from the current one
// does not count, and without a status record the identifier suffices.
bool linked(const std::optional<std::array<std::uint8_t, 16>>& linked_host_id, const HomeHostRuntime& runtime) {
  if (!linked_host_id) return false;
  auto unrecognised = runtime.status ? runtime.status->unrecognised_host() : std::nullopt;
  return !(unrecognised && *unrecognised == *linked_host_id);
}

void tell_observer(const HomeHostRuntime& runtime) {
  if (runtime.status) runtime.status->notify_observer();
}

// Step by step until the invitation exists; from there every refusal withdraws it.
boost::asio::awaitable<common::Result<OpenedInvitation, DevicePairingRefusal>> prepare_opened(
    std::shared_ptr<HomeHostRuntime> runtime, const HomeRuntimeAttachment& first, OpenedInvitation opened,
    const KeyReader& read_key) {
  auto key = co_await read_key(std::filesystem::path(std::string(first.identity_path.begin(), first.identity_path.end())));
  if (!key) co_return std::unexpected(key.error());
  // The invitation code already carries the runtime's host identity, so a key that encodes to
  // another identity could not serve this invitation.
  if (!*key || relay_lib::crypto::asymmetric::encode_identity((*key)->identity()) != runtime->host_identity) {
    co_return std::unexpected(DevicePairingRefusal::internal());
  }
  auto service = DevicePairingService::create(
      config::OstrevaneHostConfig{.host_id = first.host_id, .display_name = first.display_name.value_or(std::string())},
      *runtime, std::move(*key));
  auto client = reporting::client_of(*runtime, service.settings);
  client.host_identity = service.host_identity;
  client.signing_key = service.signing_key;
  auto window = co_await reporting::device_pairing::open_window(client, opened.invitation_id, *runtime->pairing->clock);
  if (!window) {
    common::log::warn(kTarget, "Ostrevane device pairing preparation failed", {{"error", window.error().text()}});
    co_return std::unexpected(DevicePairingRefusal::pairing_unavailable());
  }
  // Opening the window suspends, so the attachment is read afresh: the host may have stopped or
  // lost its link meanwhile.
  auto again = runtime->state_snapshot();
  if (!again) co_return std::unexpected(DevicePairingRefusal::host_stopped());
  if (!linked(again->linked_host_id, *runtime)) co_return std::unexpected(DevicePairingRefusal::account_not_linked());
  // The invitation has been running since before the window was requested, so the caller is given
  // the lifetime left after this limit and not the one it started with.
  auto left = host::limit_invitation(*runtime->pairing, opened.invitation_id, *window);
  if (!left) co_return std::unexpected(DevicePairingRefusal::changed());
  opened.lifetime = std::chrono::duration_cast<std::chrono::nanoseconds>(*left);
  co_return opened;
}

}  // namespace

DevicePairingService DevicePairingService::create(config::OstrevaneHostConfig settings,
                                                  const home_runtime::HomeHostRuntime& runtime,
                                                  storage::identity::SigningKey signing_key) {
  // Braced initialization evaluates its elements from left to right, so the identity is read from
  // the key before the key is moved. Swapping the two would read a moved-from key.
  DevicePairingService service{std::move(settings), relay_lib::crypto::asymmetric::encode_identity(signing_key->identity()),
                               std::move(signing_key), runtime.reporting, runtime.device_registry,
                               runtime.device_pairing};
  return service;
}

// Host stopped is reported ahead of account not linked, since without an attachment there is no
// identifier to check. On success the caller gets the snapshot itself, which prepare keeps to
// compare runs.
common::Result<HomeRuntimeAttachment, DevicePairingRefusal> precheck(const HomeHostRuntime& runtime) {
  auto record = runtime.state_snapshot();
  if (!record) return std::unexpected(DevicePairingRefusal::host_stopped());
  if (!linked(record->linked_host_id, runtime)) return std::unexpected(DevicePairingRefusal::account_not_linked());
  return std::move(*record);
}

common::Result<OpenedInvitation, DevicePairingRefusal> open_invitation(HomeHostRuntime& runtime) {
  if (auto ready = precheck(runtime); !ready) return std::unexpected(ready.error());
  if (!runtime.pairing) return std::unexpected(DevicePairingRefusal::internal());
  // An invitation that is waiting or being compared is left untouched and the new request is
  // refused as busy.
  const auto current = host::current_snapshot(*runtime.pairing);
  if (std::holds_alternative<host::Inviting>(current.state) || std::holds_alternative<host::Comparing>(current.state)) {
    return std::unexpected(DevicePairingRefusal::busy());
  }
  auto invitation = host::start_invitation(*runtime.pairing, runtime.host_identity);
  if (!invitation) return std::unexpected(DevicePairingRefusal::busy());
  auto code = pairing::invitation_text(invitation->host_identity, invitation->invitation_id, invitation->secret,
                                       invitation->lifetime_millis);
  if (!code) return std::unexpected(DevicePairingRefusal::internal());
  tell_observer(runtime);
  OpenedInvitation opened;
  opened.code = std::move(*code);
  // Whole seconds and the remainder are converted apart: 90500 ms gives 90 s plus 500 × 1,000,000
  // ns.
  opened.lifetime = std::chrono::seconds(invitation->lifetime_millis / 1000) +
                    std::chrono::nanoseconds((invitation->lifetime_millis % 1000) * 1'000'000);
  opened.invitation_id = invitation->invitation_id;
  return opened;
}

boost::asio::awaitable<common::Result<OpenedInvitation, DevicePairingRefusal>> prepare(
    std::shared_ptr<HomeHostRuntime> runtime, KeyReader read_key) {
  if (!runtime || !runtime->pairing || !runtime->report_state || !runtime->device_registry) {
    co_return std::unexpected(DevicePairingRefusal::internal());
  }
  auto first = precheck(*runtime);
  if (!first) co_return std::unexpected(first.error());

  // The host report that covers the registry as it is now, within the wait.
  const auto clock = runtime->pairing->clock;
  // The deadline is fixed once, so reports that wake the loop without settling anything cannot
  // extend the wait.
  const auto until = clock->now() + kConfirmationWait;
  reporting::HostReportState report;
  for (;;) {
    // The waiter is taken before the snapshot, so a report arriving between the two still wakes
    // the wait below.
    auto waiter = runtime->report_state->change_waiter();
    report = runtime->report_state->snapshot().first;
    // The registry revision is read anew on each pass, so a device change during the wait calls
    // for a newer report. This test precedes the deadline test, so a settling report seen at the
    // deadline still counts.
    if (confirmed(report, runtime->device_registry->revision())) break;
    if (clock->now() >= until) {
      common::log::warn(kTarget, "Ostrevane device changes did not reach relay confirmation before pairing");
      co_return std::unexpected(DevicePairingRefusal::pairing_unavailable());
    }
    (void)co_await common::rt::select_random(waiter.wait(), clock->sleep_until(until));
  }
  auto second = precheck(*runtime);
  if (!second) co_return std::unexpected(second.error());
  // A different run means the host was restarted during the wait, and what was read in the first
  // snapshot no longer describes it.
  if (second->run != first->run) co_return std::unexpected(DevicePairingRefusal::changed());
  // A rejected report also ends the wait above, so it must be sorted out here, before an
  // invitation is created.
  if (report.status == reporting::HostReportState::Status::Rejected) {
    if (report.rejection == reporting::HostReportRejection::UnknownHost) {
      co_return std::unexpected(DevicePairingRefusal::account_not_linked());
    }
    co_return std::unexpected(DevicePairingRefusal::pairing_unavailable());
  }
  if (first->account_link == 0 || !first->display_name) co_return std::unexpected(DevicePairingRefusal::account_not_linked());

  auto opened = open_invitation(*runtime);
  if (!opened) co_return std::unexpected(opened.error());
  // Copied now because the opened invitation is moved into the next call, and a failure there
  // still needs the identifier.
  const auto invitation_id = opened->invitation_id;
  auto prepared = co_await prepare_opened(runtime, *first, std::move(*opened), read_key);
  if (!prepared) {
    const bool unlinked = prepared.error() == DevicePairingRefusal::account_not_linked();
    host::fail_invitation(*runtime->pairing, invitation_id,
                          static_cast<std::uint8_t>(unlinked ? pairing::PairingFailure::AccountNotLinked
                                                             : pairing::PairingFailure::RegistrationUnavailable));
    tell_observer(*runtime);
  }
  co_return prepared;
}

}  // namespace mesh_vpn::home_runtime::device_pairing
