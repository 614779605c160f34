/*
 * Applies a changed host configuration in a fixed order: compare, write the file, replace the copy
 * in memory, signal, then restart a running host. The POST handler edits a copy of the current
 * configuration, has it checked as a whole and hands it to a task that goes through those steps.
 * Shared settings sit behind `host_settings.mutex`, held just for short reads and writes and
 * released before a coroutine suspends. The host action permit spans the whole change, so two
 * permit holders cannot overwrite each other's edits.
 */
#include "ostrevane_host/web_admin/dns_control.h"

#include <utility>


#include "common/rt/oneshot.h"
#include "common/rt/runtime.h"
#include "common/rt/semaphore.h"
#include "mesh_vpn/controller/controller.h"
#include "ostrevane_host/dns_settings.h"
#include "ostrevane_host/host_name.h"
#include "ostrevane_host/web_admin/admin_state.h"
#include "ostrevane_host/web_admin/blocking.h"
#include "ostrevane_host/web_admin/host_control.h"
#include "ostrevane_host/web_admin/host_state.h"
#include "ostrevane_host/web_admin/request_body.h"
#include "ostrevane_host/web_admin/session_headers.h"
#include "ostrevane_host/web_admin/status.h"
#include "ostrevane_host/web_admin/supervisor.h"

namespace ostrevane_host::web_admin::dns_control {

namespace {

namespace asio = boost::asio;
namespace config = mesh_vpn::config;

constexpr std::string_view kInterrupted = "Saving Host settings was interrupted. Refresh status before trying again.";
constexpr std::string_view kNotSaved =
    "Host settings could not be saved. Check storage and file permissions before trying again.";
constexpr std::string_view kTimedOut =
    "Host settings were saved, but reconnecting timed out. Refresh status before starting the host again.";
constexpr std::string_view kNotReconnected =
    "Host settings were saved, but the host could not reconnect. Refresh status, then start the host again.";
constexpr std::string_view kUnauthorized = "This settings request could not be authorized.";
constexpr std::string_view kBusy = "Another host action is in progress. Refresh status and try again.";
constexpr std::string_view kRefused =
    "Use unique, valid DNS server IP addresses. Unspecified, multicast and VPN tunnel addresses are not allowed.";
constexpr std::string_view kTaskLost = "The settings operation was interrupted. Refresh status to check your host.";
constexpr std::string_view kNoDocument = "The host settings could not be read. Refresh status before trying again.";

SaveOutcome failed(unsigned status, std::string_view message) { return {status, std::string(message), false}; }

// The settings a save compares: what dns.toml holds, and the name when one is given.
bool unchanged(AdminState& state, const config::AppConfig& next, const std::optional<std::string>& name) {
  std::lock_guard lock(state.host_settings.mutex);
  const auto& current = state.host_settings.configuration;
  // Without a name this part of the comparison is skipped. With one, a state that holds no name
  // yet counts as different, so the save goes ahead.
  return next.dns_servers == current.dns_servers && next.host_access == current.host_access &&
         next.home_host == current.home_host && (!name || name == state.host_settings.host_name);
}

// dns.toml written from `settings`, with the given name or else the name it already holds.
common::Result<void, common::Error> save_file(const dns_settings::DnsSettingsStore& store,
                                              const config::AppConfig& settings, const std::optional<std::string>& name) {
  if (name) {
    // A refused name returns before the file is touched. The caller sees it as a failed save and
    // answers 507, as it does for a write error.
    if (auto ok = ostrevane_host::host_name::check_host_name(*name); !ok) return ok;
    return dns_settings::save_dns_settings(store, settings, name);
  }
  // The save writes the name along with the settings, so the stored one is fetched first. If that
  // read fails, nothing is written.
  auto saved = dns_settings::read_private_toml(store);
  if (!saved) return std::unexpected(saved.error());
  return dns_settings::save_dns_settings(store, settings, *saved);
}

// The save of POST /api/dns. It owns the host action permit, which goes with its frame when it
// ends, and hands its answer to the request if the request is still there.
asio::awaitable<void> save_dns_task(std::shared_ptr<AdminState> state, config::ValidatedConfig settings,
                                    common::rt::Semaphore::Permit permit, authentication::SecretText csrf,
                                    common::rt::oneshot::Sender<Response> reply) {
  auto outcome = co_await save_host_settings(state, std::move(settings), std::nullopt);
  if (outcome.status != 0) {
    (void)reply.send(message_response(outcome.status, outcome.message));
    co_return;
  }
  // Built after the save, so the answer shows the new settings. A 500 from here means the document
  // failed; the save itself has succeeded.
  auto document = build_status(*state, csrf.view());
  (void)reply.send(document ? status_response(*document) : message_response(500, kNoDocument));
  (void)permit;
}

}  // namespace

// The copy can be edited without the lock. A caller that means to save it back should hold the
// host action permit from before this call until the save ends, or a change made in between is
// lost.
config::AppConfig clone_start_settings(AdminState& state) {
  std::lock_guard lock(state.host_settings.mutex);
  return state.host_settings.configuration;
}

asio::awaitable<SaveOutcome> save_host_settings(std::shared_ptr<AdminState> state, config::ValidatedConfig settings,
                                                std::optional<std::string> name) {
  // Sending the current DNS list again ends here with status 0: no write, no signal, no restart.
  // The test comes before the pool check, so such a save succeeds even without a blocking pool.
  if (unchanged(*state, *settings, name)) co_return SaveOutcome{};
  if (!state->blocking) co_return failed(500, kInterrupted);

  // The job takes copies, since it runs off this coroutine and `settings` and `name` are still
  // needed below.
  auto save = [store = state->dns_settings, settings, name] { return save_file(store, *settings, name); };
  auto saved = co_await blocking::run(*state->blocking, std::move(save));
  // Two layers of failure: the outer one means the job gave no result, the inner one that
  // `save_file` returned an error. Both leave before the settings in memory are replaced.
  if (!saved) co_return failed(500, kInterrupted);
  if (!*saved) co_return failed(507, kNotSaved);
  {
    // Memory follows the file, so it does not take on settings whose save failed. The block drops
    // the mutex before waiters are woken and before the next suspension.
    std::lock_guard lock(state->host_settings.mutex);
    state->host_settings.configuration = *settings;
    if (name) state->host_settings.host_name = std::move(name);
  }
  state->changes->notify_waiters();

  // A host that is not running is not started here. `follow_home_network` depends on this and
  // starts a failed host itself.
  if (!state->controller || !state->controller->is_running()) co_return SaveOutcome{};
  // One deadline covers both the stop and the start: if stopping takes 30 s of the 90, the new run
  // has 60 s left to come up.
  auto restarted = co_await until(*state->clock, state->clock->now() + kHostStateDeadline, restart_host(*state, settings));
  if (!restarted) co_return failed(504, kTimedOut);
  if (*restarted != 0) co_return failed(*restarted, kNotReconnected);
  co_return SaveOutcome{0, {}, true};
}

// The controller must exist; `save_host_settings` checks that before calling. The old run is
// awaited until it has stopped, so that the new start does not meet one still shutting down.
asio::awaitable<unsigned> restart_host(AdminState& state, config::ValidatedConfig settings) {
  state.controller->stop();
  (void)co_await await_host_state(state, WantedState::Stopped);  // answers only 0
  // A refused start returns at once, since there would be no run to wait for.
  if (!state.controller->start(std::move(settings))) co_return 503;
  co_return co_await await_host_state(state, WantedState::Running);
}

asio::awaitable<Response> set_dns(ApiRequest request) {
  if (!request.security) co_return bare(500);
  auto body = decode_json_body<DnsRequest>(content_type_of(request.request), request.request.body());
  if (!body) co_return plain_text(body.error().status, std::move(body.error().body));
  auto state = request.state;
  auto csrf = authorize_write(request, kUnauthorized);
  if (!csrf) co_return std::move(csrf.error());
  // Tried after the body and the session have passed, so a rejected request never takes the lock.
  // A busy host gives 409 at once instead of queueing the request.
  auto permit = state->host_action.try_acquire();
  if (!permit) co_return message_response(409, kBusy);

  // Copied with the permit already held, so no other permit holder can save between this copy and
  // the task's save.
  auto settings = clone_start_settings(*state);
  settings.dns_servers = std::move(body->dns_servers);
  // Returning on a failed check releases the permit with this frame; nothing has been saved by
  // then.
  auto checked = config::ValidatedConfig::check(std::move(settings));
  if (!checked) co_return message_response(422, kRefused);

  // The save runs as a task of its own: neither a client that goes nor the request's deadline
  // ends it, and the lock stays taken until it has ended.
  auto [reply, answered] = common::rt::oneshot::channel<Response>();
  auto work = save_dns_task(state, std::move(*checked), std::move(*permit), std::move(*csrf), std::move(reply));
  co_return co_await answer_from_task(std::move(work), std::move(answered), kTaskLost);
}

}  // namespace ostrevane_host::web_admin::dns_control
