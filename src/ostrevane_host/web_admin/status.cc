#include "ostrevane_host/web_admin/status.h"

#include <fmt/format.h>

#include "common/uuid.h"
#include "mesh_vpn/controller/controller.h"
#include "mesh_vpn/admission/password_access.h"
#include "common/rt/watch.h"
#include "mesh_vpn/home_runtime/home_runtime.h"
#include "ostrevane_host/host_name.h"
#include "ostrevane_host/web_admin/admin_state.h"
#include "ostrevane_host/web_admin/devices/pairing_view.h"
#include "ostrevane_host/web_admin/session_headers.h"

namespace ostrevane_host::web_admin {

namespace {

namespace status = mesh_vpn::status;
namespace config = mesh_vpn::config;
using Json = nlohmann::ordered_json;

std::string_view phase_word(status::Phase phase) {
  switch (phase) {
    case status::kStopped: return "stopped";
    case status::kStarting: return "starting";
    case status::kRunning: return "running";
    case status::kStopping: return "stopping";
    case status::kError: return "error";
  }
  return "error";
}

Json home_network_of(const config::AppConfig& configuration) {
  Json networks = Json::array();
  if (!configuration.home_host) return Json{{"interface", nullptr}, {"networks", networks}, {"resolver", nullptr}};
  const auto& policy = *configuration.home_host;
  for (const auto& network : policy.approved_networks) networks.push_back(network.to_string());
  return Json{{"interface", policy.selected_interface.name()},
              {"networks", std::move(networks)},
              {"resolver", policy.strict_resolver.address.to_string()}};
}

}  // namespace

common::Result<HostStatus, unsigned> build_status(AdminState& state, std::string_view csrf) {
  if (!state.controller) return std::unexpected(500u);
  const auto runtime = state.controller->status_snapshot();
  config::AppConfig configuration;
  std::optional<std::string> saved_name;
  {
    std::lock_guard lock(state.host_settings.mutex);
    configuration = state.host_settings.configuration;
    saved_name = state.host_settings.host_name;
  }
  const bool account_linked = configuration.ostrevane.has_value();

  auto lan = network::settings_snapshot(*state.lan->state);
  if (!lan) return std::unexpected(500u);
  Json allowed_network = nullptr;
  Json lan_url = nullptr;
  if (lan->active) {
    if (lan->settings.allowed_network) allowed_network = lan->settings.allowed_network->to_string();
    if (lan->settings.address) lan_url = fmt::format("https://{}:{}", lan->settings.address->to_string(), state.port);
  }

  Json pending = nullptr;
  if (auto request = state.controller->pending_account_pairing()) {
    pending = Json{{"registration_id", common::uuid::to_string(request->registration_id)},
                   {"display_name", request->display_name},
                   {"verification_code", request->verification_code},
                   {"expires_at", request->expires_at}};
  }
  // Read from the attached Home runtime itself: the controller's password-access summary would
  // also encode the Home host address, an Ed25519 computation on every status answer.
  auto home = state.controller->home_runtime();
  if (!home) return std::unexpected(500u);
  Json password_access = Json{{"configured", (*home)->access_password->has_verifier()}};
  Json file_sharing = (*home)->file_sharing->snapshot().first;

  Json dns_servers = Json::array();
  for (const auto& server : configuration.dns_servers) dns_servers.push_back(server.to_string());
  const bool kernel = configuration.host_forwarding == config::HostForwarding::Kernel;

  HostStatus document;
  document["host_name"] = ostrevane_host::host_name::shown_display_name(configuration, saved_name);
  document["host_name_max_bytes"] = 48;
  document["home_network"] = home_network_of(configuration);
  document["state"] = phase_word(runtime.phase);
  document["message"] = runtime.message;
  document["state_revision"] = runtime.revision;
  document["identity"] = state.identity;
  document["relays"] = runtime.relays;
  document["bytes_sent"] = runtime.bytes_sent;
  document["bytes_received"] = runtime.bytes_received;
  document["administration_url"] = fmt::format("http://127.0.0.1:{}", state.port);
  document["allowed_network"] = std::move(allowed_network);
  document["pairing_code_command"] = nullptr;
  document["dns_servers"] = std::move(dns_servers);
  document["host_access"] = configuration.host_access == config::HostAccessMode::LanOnly ? "lan_only" : "internet";
  document["host_forwarding"] = kernel ? "kernel" : "userspace";
  // How this host was started: a `run` in a terminal is no service that starts it again.
  document["startup"] = state.foreground ? "linux_foreground" : "linux_system";
  document["account_linked"] = account_linked;
  document["account_unrecognised"] = false;
  document["pending_account_pairing"] = std::move(pending);
  // No secret of the invitation is in the view: the status and the live stream may carry it.
  document["home_pairing"] = devices::pairing_view(state.controller->pairing_state_snapshot().value_or(
      mesh_vpn::pairing::host::PairingSnapshot{}));
  {
    // The outcome of the last account link applied to the host (none: it went well, or none yet).
    std::lock_guard lock(state.account_notice.mutex);
    document["pairing_error"] = state.account_notice.text ? Json(*state.account_notice.text) : Json(nullptr);
  }
  document["password_access"] = std::move(password_access);
  document["file_sharing_enabled"] = std::move(file_sharing);
  document["file_transfer_frames_refused"] = runtime.file_transfer_frames_refused;
  document["lan_administration_url"] = std::move(lan_url);
  document["support_report"] = runtime.phase == status::kError ? Json(std::string(kSupportReport)) : Json(nullptr);
  document["csrf"] = std::string(csrf);
  return document;
}

Response status_response(const HostStatus& document) { return json_reply(document); }

boost::asio::awaitable<Response> status_handler(ApiRequest request) {
  if (!request.security) co_return bare(500);
  auto csrf = authentication::check_session(*request.state->authentication, session_headers(request.request),
                                            *request.security, false);
  if (!csrf) co_return bare(csrf.error());
  auto document = build_status(*request.state, csrf->view());
  if (!document) co_return bare(document.error());
  co_return status_response(*document);
}

}  // namespace ostrevane_host::web_admin
