/*
 * Offers the eligible home connections, stores the one picked as the home policy, and detects the
 * connection again when the network changes. Listing, selection and detection run as jobs on the
 * blocking pool, working on copies of the settings. Both the picked and the detected result then
 * go through `dns_control::save_host_settings`, which writes, publishes and restarts as needed.
 * Those two paths hold the host action permit from before the settings are copied until the save
 * has ended; the listing changes nothing and takes no permit.
 */
#include "ostrevane_host/web_admin/home_network.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/rt/runtime.h"
#include "mesh_vpn/controller/controller.h"
#include "mesh_vpn/home_setup/detection.h"
#include "mesh_vpn/home_setup/home_network.h"
#include "mesh_vpn/home_setup/inventory.h"
#include "mesh_vpn/native_home/watch.h"
#include "ostrevane_host/host.h"
#include "ostrevane_host/host_name.h"
#include "ostrevane_host/web_admin/admin_state.h"
#include "ostrevane_host/web_admin/blocking.h"
#include "ostrevane_host/web_admin/dns_control.h"
#include "ostrevane_host/web_admin/request_body.h"
#include "ostrevane_host/web_admin/session_headers.h"
#include "ostrevane_host/web_admin/status.h"

namespace ostrevane_host::web_admin::home_network {

namespace {

namespace asio = boost::asio;
namespace config = mesh_vpn::config;
namespace home_setup = mesh_vpn::home_setup;
namespace log = common::log;

constexpr std::string_view kTarget = "ostrevane_host::web_admin::home_network";
constexpr std::string_view kSignIn = "Sign in to view this host’s connections.";
constexpr std::string_view kListingInterrupted = "Network detection was interrupted. Refresh connections to try again.";
constexpr std::string_view kUnauthorized = "This network change could not be authorized.";
constexpr std::string_view kBusy = "Another host action is in progress. Try again when it finishes.";
constexpr std::string_view kTaskLost = "The network change was interrupted. Refresh status before trying again.";
constexpr std::string_view kSelectionInterrupted = "Network detection was interrupted. Try again.";
// Begins with a full stop because it is appended directly to the error text, which it closes
// before adding the advice.
constexpr std::string_view kConnectHint = ". Connect to your home Wi-Fi or Ethernet, then refresh connections here.";
constexpr std::string_view kNoDocument = "Network saved. Refresh status to check your host.";
constexpr std::string_view kWatchStopped = "Home network setup failed: Home DNS configuration watch stopped";

// What the owner reads of a selection or check failure: the message itself, without the
// category word the log puts before a configuration error.
std::string shown(const mesh_vpn::VpnError& error) {
  return error.kind() == mesh_vpn::VpnError::Kind::Config ? error.detail() : error.text();
}

// The selection step: the chosen connection as the configuration's home policy, with the next
// generation when it differs from the saved one, and the whole configuration checked.
common::Result<config::ValidatedConfig, mesh_vpn::VpnError> select(config::AppConfig settings,
                                                                   const std::optional<std::string>& interface,
                                                                   platform::network_interfaces::InterfaceLister& lister) {
  // The request carries just an interface. Display name, DNS servers and the home internet
  // permission come from the current configuration, so picking another connection does not reset
  // them; without an earlier policy the permission starts as false.
  const auto name = ostrevane_host::host_name::current_display_name(settings);
  const bool home_internet = settings.home_host && settings.home_host->allow_home_internet;
  auto selected = home_setup::select_home_connection(name, interface, settings.dns_servers, home_internet, lister);
  if (!selected) return std::unexpected(selected.error());
  // A first policy has no predecessor to take a generation from and stays as the selection made
  // it.
  if (settings.home_host) {
    selected = home_setup::carry_generation(*settings.home_host, std::move(*selected));
    if (!selected) return std::unexpected(selected.error());
  }
  settings.home_host = std::move(*selected);
  // A failed check comes back the same way as a failed selection, so the caller answers both with
  // 422.
  return config::ValidatedConfig::check(std::move(settings));
}

}  // namespace

asio::awaitable<Response> get_home_network(ApiRequest request) {
  if (!request.security) co_return bare(500);
  auto state = request.state;
  // The session is checked before any detection runs, so a caller without one cannot set off an
  // inventory.
  auto checked = authentication::check_session(*state->authentication, session_headers(request.request),
                                               *request.security, false);
  if (!checked) co_return message_response(checked.error(), kSignIn);
  if (!state->lister || !state->blocking) co_return message_response(500, kListingInterrupted);

  // The job holds its own copy of the lister pointer and does not depend on this frame.
  auto list = [lister = state->lister] { return home_setup::network_inventory(*lister); };
  auto listed = co_await blocking::run(*state->blocking, std::move(list));
  // An empty outer result means the job gave none (500); an inner error is the inventory's own and
  // its text is shown (503).
  if (!listed) co_return message_response(500, kListingInterrupted);
  if (!*listed) co_return message_response(503, "Home network setup failed: " + (*listed).error().text());
  // Made an array explicitly: a default JSON value is null, and a host with no eligible connection
  // must answer `[]`.
  auto connections = nlohmann::ordered_json::array();
  for (const auto& entry : (*listed)->interfaces) {
    if (!entry.eligible) continue;
    // `interface` is the value a later POST sends back to select this connection; `name` is for
    // display. With three connections of which one is ineligible, the reply has two entries.
    connections.push_back({{"interface", entry.system_name()}, {"name", entry.display_name}});
  }
  co_return json_reply(connections);
}

asio::awaitable<void> save_home_network_task(std::shared_ptr<AdminState> state, config::AppConfig current,
                                             std::optional<std::string> interface, common::rt::Semaphore::Permit permit,
                                             authentication::SecretText csrf, common::rt::oneshot::Sender<Response> reply) {
  // Checked inside the task, so this failure too is answered through `reply`. Returning drops the
  // permit with the frame.
  if (!state->lister || !state->blocking) {
    (void)reply.send(message_response(500, kSelectionInterrupted));
    co_return;
  }
  // `current` and `interface` are moved into the job because nothing after it needs them; the
  // lister pointer is copied.
  auto choose = [current = std::move(current), interface = std::move(interface), lister = state->lister] {
    return select(current, interface, *lister);
  };
  auto chosen = co_await blocking::run(*state->blocking, std::move(choose));
  if (!chosen) {
    (void)reply.send(message_response(500, kSelectionInterrupted));
    co_return;
  }
  // Selection and configuration errors land here before anything is saved, so the host keeps
  // running on its old settings.
  if (!*chosen) {
    (void)reply.send(message_response(422, shown((*chosen).error()) + std::string(kConnectHint)));
    co_return;
  }
  // The outer dereference takes the job's result, the inner one the checked configuration. If the
  // pick leaves the configuration equal to the current one, the save does nothing and a running
  // host is not interrupted.
  auto outcome = co_await dns_control::save_host_settings(state, std::move(**chosen), std::nullopt);
  if (outcome.status != 0) {
    (void)reply.send(message_response(outcome.status, outcome.message));
    co_return;
  }
  // By now the network is saved, so a failure here concerns the status document alone and its
  // message says so.
  auto document = build_status(*state, csrf.view());
  (void)reply.send(document ? status_response(*document) : message_response(document.error(), kNoDocument));
  (void)permit;
}

asio::awaitable<Response> set_home_network(ApiRequest request) {
  if (!request.security) co_return bare(500);
  auto body = decode_json_body<Choice>(content_type_of(request.request), request.request.body());
  if (!body) co_return plain_text(body.error().status, std::move(body.error().body));
  auto state = request.state;
  auto csrf = authorize_write(request, kUnauthorized);
  if (!csrf) co_return std::move(csrf.error());
  auto permit = state->host_action.try_acquire();
  if (!permit) co_return message_response(409, kBusy);

  // The change runs as a task of its own: neither a client that goes nor the request's deadline
  // ends it, and the lock stays taken until it has ended.
  auto [reply, answered] = common::rt::oneshot::channel<Response>();
  // The settings are copied with the permit held, and the permit passes straight to the task,
  // leaving no gap in which another permit holder could change them.
  auto work = save_home_network_task(state, dns_control::clone_start_settings(*state), std::move(body->interface),
                                     std::move(*permit), std::move(*csrf), std::move(reply));
  co_return co_await answer_from_task(std::move(work), std::move(answered), kTaskLost);
}

asio::awaitable<common::Result<Refreshed, unsigned>> refresh_home_network(std::shared_ptr<AdminState> state) {
  if (!state->lister || !state->blocking) co_return std::unexpected(500u);
  // The settings are copied here, before the job is queued, so the pool thread does not touch the
  // shared state or its mutex.
  auto detect = [settings = dns_control::clone_start_settings(*state), lister = state->lister] {
    return host::redetect_home_network(settings, *lister);
  };
  auto detected = co_await blocking::run(*state->blocking, std::move(detect));
  if (!detected) co_return std::unexpected(500u);
  // A failed detection, for example while no network is connected, leaves the saved settings and a
  // running host as they were.
  if (!*detected) {
    log::warn(kTarget, "Ostrevane home-network detection could not complete",
              {{"error", (*detected).error().full_text()}});
    co_return std::unexpected(503u);
  }
  Refreshed refreshed{std::move(**detected)};
  // `refreshed.settings` is copied into the save because the caller may need it for a start of its
  // own. An unchanged detection result gives status 0 with `restarted` false.
  auto saved = co_await dns_control::save_host_settings(state, refreshed.settings, std::nullopt);
  if (saved.status != 0) co_return std::unexpected(saved.status);
  refreshed.restarted = saved.restarted;
  co_return refreshed;
}

asio::awaitable<common::Result<void, common::Error>> follow_home_network(
    std::shared_ptr<AdminState> state, mesh_vpn::native_home::windows::watch::NetworkWatch watch) {
  for (;;) {
    // The wait for a change holds no permit, so other host actions can run between notifications.
    if (auto woke = co_await mesh_vpn::native_home::watch::watch_dns_configuration(watch); !woke) {
      co_return std::unexpected(common::Error(std::string(kWatchStopped)));
    }
    // The permit lives for one pass of the loop and is released at its end, also on `continue`. It
    // is taken before the host's state is read, so that no other permit holder starts or stops the
    // host between that reading and the refresh.
    auto permit = co_await state->host_action.acquire();
    if (!permit) co_return std::unexpected(common::Error("the host action lock closed"));

    const auto& controller = state->controller;
    // Decided before the refresh, which may itself stop and restart the host and so hide how it
    // stood. Running or in the error phase gives true; stopped in another phase, or no controller,
    // gives false.
    const bool run_afterwards =
        controller && (controller->is_running() || controller->status_snapshot().phase == mesh_vpn::status::kError);
    auto refreshed = co_await refresh_home_network(state);
    // A failed refresh does not end the watch. A save whose restart failed also arrives here, so
    // no second start is tried in this pass; a later notification can try again if the host is
    // then in the error phase.
    if (!refreshed) {
      log::warn(kTarget, "Ostrevane could not refresh its home network after a network change",
                {{"status", std::to_string(refreshed.error())}});
      continue;
    }
    // A host restarted by the save is already running and is skipped. This is for one that was in
    // the error phase: the save does not restart it, and with an unchanged network it does nothing
    // at all, so the start has to come from here.
    if (run_afterwards && !controller->is_running()) {
      // A refused start is logged and the loop goes on. An accepted one is not awaited until it is
      // running, so the permit is released while the host may still be coming up.
      if (auto started = controller->start(std::move(refreshed->settings)); !started) {
        log::error(kTarget, "Ostrevane could not restart after its home network changed",
                   {{"error", started.error().text()}});
      }
    }
  }
}

asio::awaitable<common::Result<void, common::Error>> home_network_watch(std::shared_ptr<AdminState> state) {
  // If the watch cannot be opened, the coroutine ends with that error before any refresh, and
  // there is no retry here.
  auto opened = home_setup::home_network::open_setup_watch();
  if (!opened) co_return std::unexpected(common::Error(shown(opened.error())));
  co_return co_await follow_home_network(std::move(state), std::move(*opened));
}

}  // namespace ostrevane_host::web_admin::home_network
