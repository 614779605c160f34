/*
 * Renames the host in two stages. rename_host does what can be refused early: body, session, lock,
 * then the name and the configuration. apply_name_change then saves in a separate task and sends
 * its answer back through a oneshot channel. Settings, name, permit and session token are moved
 * from the first to the second, so the task owns what it uses.
 */
#include "ostrevane_host/web_admin/host_name.h"

#include <utility>


#include "common/utf8.h"
#include "ostrevane_host/host_name.h"
#include "ostrevane_host/web_admin/admin_state.h"
#include "ostrevane_host/web_admin/dns_control.h"
#include "ostrevane_host/web_admin/request_body.h"
#include "ostrevane_host/web_admin/status.h"

namespace ostrevane_host::web_admin::host_name {

namespace {

namespace asio = boost::asio;
namespace config = mesh_vpn::config;

constexpr std::string_view kUnauthorized = "This name change could not be authorized.";
constexpr std::string_view kBusy = "Another host action is in progress. Try again when it finishes.";
constexpr std::string_view kNoDocument = "The name was saved. Refresh status to check your host.";
constexpr std::string_view kInterrupted = "The name change was interrupted. Refresh status before trying again.";

}  // namespace

asio::awaitable<void> apply_name_change(std::shared_ptr<AdminState> state, config::ValidatedConfig settings,
                                        std::string name, common::rt::Semaphore::Permit permit,
                                        authentication::SecretText csrf,
                                        common::rt::oneshot::Sender<Response> reply) {
  auto outcome = co_await dns_control::save_host_settings(state, std::move(settings), std::move(name));
  // Status 0 means the save succeeded; other values are passed on as the HTTP status together with
  // the save's own message.
  if (outcome.status != 0) {
    (void)reply.send(message_response(outcome.status, outcome.message));
    co_return;
  }
  // Built only after the save. If it fails, the answer is 500 although the new name is kept, which
  // is why kNoDocument says that the name was saved.
  auto document = build_status(*state, csrf.view());
  (void)reply.send(document ? status_response(*document) : message_response(500, kNoDocument));
  (void)permit;
}

asio::awaitable<Response> rename_host(ApiRequest request) {
  if (!request.security) co_return bare(500);
  // Decoding comes before authorization, so a malformed body gets its plain text error even
  // without a session.
  auto body = decode_json_body<Rename>(content_type_of(request.request), request.request.body());
  if (!body) co_return plain_text(body.error().status, std::move(body.error().body));
  auto state = request.state;
  auto csrf = authorize_write(request, kUnauthorized);
  if (!csrf) co_return std::move(csrf.error());
  auto permit = state->host_action.try_acquire();
  if (!permit) co_return message_response(409, kBusy);

  std::string name(common::utf8::trim_white_space(body->name));
  // Copied while the permit is held: another action under the same lock cannot change the settings
  // between this copy and the save, which would otherwise write back old values.
  auto settings = dns_control::clone_start_settings(*state);
  // The name rule and the whole configuration: an empty name (white space only) fails here too.
  if (!ostrevane_host::host_name::set_display_name(settings, name)) {
    co_return message_response(422, ostrevane_host::host_name::kRefusal);
  }
  auto checked = config::ValidatedConfig::check(std::move(settings));
  if (!checked) co_return message_response(422, ostrevane_host::host_name::kRefusal);

  auto [reply, answered] = common::rt::oneshot::channel<Response>();
  // The state is shared and the rest moved in by value, so the task needs nothing from this
  // coroutine's frame, which may end first.
  auto work =
      apply_name_change(state, std::move(*checked), std::move(name), std::move(*permit), std::move(*csrf), std::move(reply));
  co_return co_await answer_from_task(std::move(work), std::move(answered), kInterrupted);
}

}  // namespace ostrevane_host::web_admin::host_name
