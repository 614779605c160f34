#include "ostrevane_host/web_admin/network_control.h"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "ostrevane_host/web_admin/admin_state.h"
#include "ostrevane_host/web_admin/request_body.h"
#include "ostrevane_host/web_admin/session_headers.h"

namespace ostrevane_host::web_admin::network_control {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using network::LanChangeError;

constexpr std::string_view kUnauthorized = "This administration request could not be authorized.";
constexpr std::string_view kNotEnabled = "Enable home-network administration before changing its firewall permission.";
constexpr std::string_view kNotListening =
    "Home-network administration is not listening. Review its settings before changing firewall permission.";
constexpr std::string_view kScopeInvalid = "The selected home-network scope is invalid.";
constexpr std::string_view kStatusUnconfirmed =
    "Windows firewall status could not be confirmed. Review the current permission before relying on LAN access.";
constexpr std::string_view kAccessUnreadable = "Administration access could not be read.";
constexpr std::string_view kNeedsPassword =
    "Home-network administration requires an administration password. Local access remains available.";
constexpr std::string_view kBusy = "Another host action is in progress. Refresh status and try again.";
constexpr std::string_view kNetworkLost = "The network change was interrupted. Refresh status to check the current settings.";
constexpr std::string_view kFirewallLost = "The permission change was interrupted. Review the current Windows firewall status.";

Refusal lan_refusal(LanChangeError error) { return {network::status_of(error), std::string(network::sentence_of(error))}; }

Response refusal_response(const Refusal& refusal) { return message_response(refusal.status, refusal.message); }

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

Json status_json(const windows_firewall::Status& status) {
  return Json{{"exists", status.exists}, {"matches", status.matches}, {"private_profile_active", status.private_profile_active}};
}

common::Result<network::LanAdministrationState, Refusal> snapshot_of(AdminState& state) {
  if (!state.lan || !state.lan->state) return std::unexpected(lan_refusal(LanChangeError::Unreadable));
  auto snapshot = network::settings_snapshot(*state.lan->state);
  if (!snapshot) return std::unexpected(lan_refusal(LanChangeError::Unreadable));
  return std::move(*snapshot);
}

// The session check of the three routes: read access for GET, write access for the POSTs.
std::optional<Response> refused_session(const ApiRequest& request, bool write) {
  auto checked = authentication::check_session(*request.state->authentication, session_headers(request.request),
                                               *request.security, write);
  if (!checked) return message_response(checked.error(), kUnauthorized);
  return std::nullopt;
}

asio::awaitable<void> change_firewall_task(common::rt::Semaphore::Permit permit, Scope scope, windows_firewall::Action action,
                                           common::rt::oneshot::Sender<Response> reply) {
  auto changed = co_await windows_firewall::change_lan_permission(std::move(permit), scope, action);
  if (!changed) {
    (void)reply.send(message_response(changed.error().status, changed.error().message));
    co_return;
  }
  (void)reply.send(json_reply(status_json(*changed)));
}

}  // namespace

common::Result<Scope, std::string> check_lan_address(asio::ip::address_v4 address, const common::ip_network::IpNetwork& allowed) {
  if (!allowed.is_ipv4()) return std::unexpected(std::string(kScopeRefused));
  // The same rule as the saved settings' once the subnet's host bits are cleared.
  const network::Settings settings{true, address, allowed.masked()};
  if (!network::settings_valid(settings)) return std::unexpected(std::string(kScopeRefused));
  return Scope{address, allowed.masked()};
}

common::Result<Scope, Refusal> validate_scope(const network::LanAdministrationState& snapshot) {
  const auto& settings = snapshot.settings;
  if (!settings.address || !settings.allowed_network) return std::unexpected(Refusal{409, std::string(kNotEnabled)});
  if (!snapshot.active) return std::unexpected(Refusal{409, std::string(kNotListening)});
  auto scope = check_lan_address(*settings.address, *settings.allowed_network);
  if (!scope) return std::unexpected(Refusal{422, std::string(kScopeInvalid)});
  return *scope;
}

asio::awaitable<common::Result<Json, Refusal>> build_network_view(std::shared_ptr<AdminState> state) {
  auto snapshot = snapshot_of(*state);
  if (!snapshot) co_return std::unexpected(snapshot.error());
  const std::uint16_t port = state->port;
  Json firewall = nullptr;
  if (snapshot->active) {
    auto scope = validate_scope(*snapshot);
    if (!scope) co_return std::unexpected(scope.error());
    // The snapshot is a copy: no lock is held while the status script runs.
    auto status = co_await windows_firewall::read_status(*scope);
    firewall = Json{{"kind", "windows"},
                    {"status", status ? status_json(*status) : Json(nullptr)},
                    {"error", status ? Json(nullptr) : Json(kStatusUnconfirmed)}};
  }
  const auto& settings = snapshot->settings;
  Json url = nullptr;
  if (settings.address && snapshot->active) url = fmt::format("https://{}:{}", settings.address->to_string(), port);
  co_return Json{{"enabled", settings.enabled},
                 {"address", settings.address ? Json(settings.address->to_string()) : Json(nullptr)},
                 {"allowed_network", settings.allowed_network ? Json(settings.allowed_network->to_string()) : Json(nullptr)},
                 {"active", snapshot->active},
                 {"error", optional_text(snapshot->listener_message)},
                 {"certificate_sha256", optional_text(snapshot->serving_text)},
                 {"port", port},
                 {"lan_administration_url", std::move(url)},
                 {"firewall", std::move(firewall)}};
}

asio::awaitable<Response> get_network(ApiRequest request) {
  if (!request.security) co_return bare(500);
  if (auto refused = refused_session(request, false)) co_return std::move(*refused);
  auto view = co_await build_network_view(request.state);
  if (!view) co_return refusal_response(view.error());
  co_return json_reply(*view);
}

asio::awaitable<void> apply_settings_change(std::shared_ptr<AdminState> state, common::rt::Semaphore::Permit permit,
                                            network::Settings settings, common::rt::oneshot::Sender<Response> reply) {
  auto held = std::move(permit);  // released when this task ends, whatever the outcome
  if (!network::settings_valid(settings)) {
    (void)reply.send(refusal_response(lan_refusal(LanChangeError::Invalid)));
    co_return;
  }
  if (!state->lan) {
    (void)reply.send(refusal_response(lan_refusal(LanChangeError::Stopping)));
    co_return;
  }
  auto changed = co_await network::request_lan_change(*state->lan, std::move(settings));
  if (!changed) {
    (void)reply.send(refusal_response(lan_refusal(changed.error())));
    co_return;
  }
  auto view = co_await build_network_view(state);
  (void)reply.send(view ? json_reply(*view) : refusal_response(view.error()));
}

asio::awaitable<Response> set_network(ApiRequest request) {
  if (!request.security) co_return bare(500);
  auto body = decode_json_body<network::Settings>(content_type_of(request.request), request.request.body());
  if (!body) co_return plain_text(body.error().status, std::move(body.error().body));
  if (auto refused = refused_session(request, true)) co_return std::move(*refused);
  auto state = request.state;
  if (!network::settings_valid(*body)) co_return refusal_response(lan_refusal(LanChangeError::Invalid));
  if (body->enabled) {
    auto passwordless = authentication::local_without_password(*state->authentication);
    if (!passwordless) co_return message_response(500, kAccessUnreadable);
    if (*passwordless) co_return message_response(409, kNeedsPassword);
  }
  auto permit = state->host_action.try_acquire();
  if (!permit) co_return message_response(409, kBusy);
  auto [reply, answered] = common::rt::oneshot::channel<Response>();
  auto work = apply_settings_change(state, std::move(*permit), std::move(*body), std::move(reply));
  co_return co_await answer_from_task(std::move(work), std::move(answered), kNetworkLost);
}

asio::awaitable<Response> set_firewall(ApiRequest request) {
  if (!request.security) co_return bare(500);
  auto body = decode_json_body<FirewallRequest>(content_type_of(request.request), request.request.body());
  if (!body) co_return plain_text(body.error().status, std::move(body.error().body));
  if (auto refused = refused_session(request, true)) co_return std::move(*refused);
  auto state = request.state;
  auto permit = state->host_action.try_acquire();
  if (!permit) co_return message_response(409, kBusy);
  auto snapshot = snapshot_of(*state);
  if (!snapshot) co_return refusal_response(snapshot.error());
  auto scope = validate_scope(*snapshot);
  if (!scope) co_return refusal_response(scope.error());
  const auto action = body->action == FirewallRequest::Action::Allow ? windows_firewall::Action::Apply
                                                                     : windows_firewall::Action::Remove;
  auto [reply, answered] = common::rt::oneshot::channel<Response>();
  auto work = change_firewall_task(std::move(*permit), *scope, action, std::move(reply));
  co_return co_await answer_from_task(std::move(work), std::move(answered), kFirewallLost);
}

}  // namespace ostrevane_host::web_admin::network_control
