#include "ostrevane_host/web_admin/host_access.h"

#include <utility>


#include "ostrevane_host/web_admin/admin_state.h"
#include "ostrevane_host/web_admin/dns_control.h"
#include "ostrevane_host/web_admin/request_body.h"
#include "ostrevane_host/web_admin/status.h"

namespace ostrevane_host::web_admin::host_access {

namespace {

namespace asio = boost::asio;
namespace config = mesh_vpn::config;

constexpr std::string_view kUnauthorized = "Sign in to your host before changing VPN access.";
constexpr std::string_view kBusy = "Another host action is in progress. Refresh status and try again.";
constexpr std::string_view kUnreadable = "The host settings could not be read.";
constexpr std::string_view kNoDocument = "Access settings were saved. Refresh status to check your host.";
constexpr std::string_view kInterrupted = "The access change was interrupted. Refresh status before trying again.";

}  // namespace

asio::awaitable<void> apply_access_change(std::shared_ptr<AdminState> state, config::ValidatedConfig settings,
                                          common::rt::Semaphore::Permit permit, authentication::SecretText csrf,
                                          common::rt::oneshot::Sender<Response> reply) {
  auto outcome = co_await dns_control::save_host_settings(state, std::move(settings), std::nullopt);
  if (outcome.status != 0) {
    (void)reply.send(message_response(outcome.status, outcome.message));
    co_return;
  }
  auto document = build_status(*state, csrf.view());
  (void)reply.send(document ? status_response(*document) : message_response(500, kNoDocument));
  (void)permit;
}

asio::awaitable<Response> set_access(ApiRequest request) {
  if (!request.security) co_return bare(500);
  auto body = decode_json_body<Choice>(content_type_of(request.request), request.request.body());
  if (!body) co_return plain_text(body.error().status, std::move(body.error().body));
  auto state = request.state;
  auto csrf = authorize_write(request, kUnauthorized);
  if (!csrf) co_return std::move(csrf.error());
  auto permit = state->host_action.try_acquire();
  if (!permit) co_return message_response(409, kBusy);

  auto settings = dns_control::clone_start_settings(*state);
  settings.host_access = body->host_access;
  // The saved configuration was valid and the mode is one of its two values: a failure here is
  // a configuration that cannot be read back as it was saved.
  auto checked = config::ValidatedConfig::check(std::move(settings));
  if (!checked) co_return message_response(500, kUnreadable);

  // The change runs as a task of its own: neither a client that goes nor the request's deadline
  // ends it, and the lock stays taken until it has ended.
  auto [reply, answered] = common::rt::oneshot::channel<Response>();
  auto work = apply_access_change(state, std::move(*checked), std::move(*permit), std::move(*csrf), std::move(reply));
  co_return co_await answer_from_task(std::move(work), std::move(answered), kInterrupted);
}

}  // namespace ostrevane_host::web_admin::host_access
