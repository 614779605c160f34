#include "ostrevane_host/web_admin/file_sharing.h"

#include <memory>
#include <utility>

#include "common/log.h"
#include "common/rt/oneshot.h"
#include "common/rt/semaphore.h"
#include "mesh_vpn/controller/controller.h"
#include "mesh_vpn/home_runtime/home_runtime.h"
#include "mesh_vpn/status.h"
#include "mesh_vpn/storage/home_settings.h"
#include "ostrevane_host/web_admin/admin_state.h"
#include "ostrevane_host/web_admin/blocking.h"
#include "ostrevane_host/web_admin/request_body.h"
#include "ostrevane_host/web_admin/status.h"

namespace ostrevane_host::web_admin::file_sharing {

namespace {

namespace asio = boost::asio;
namespace log = common::log;

// The switch belongs to the Home runtime: its events carry the runtime's target.
constexpr std::string_view kTarget = "mesh_vpn::home_runtime::file_sharing";
constexpr std::string_view kUnauthorized = "Sign in to your host before changing file sharing.";
constexpr std::string_view kNotReady = "Your host is not ready to change file sharing yet. Try again in a moment.";
constexpr std::string_view kNotSaved =
    "This host could not save the file sharing choice. Check its storage and try again.";
constexpr std::string_view kNoDocument = "File sharing was updated. Refresh status to check your host.";

enum class Written { Saved, Failed, Lost };

// The file, then the switch when it differs; under the runtime's file-sharing lock, so that
// changes at once are applied in turn and the file and the switch agree after each.
asio::awaitable<Written> write_choice(AdminState& state, std::shared_ptr<mesh_vpn::home_runtime::HomeHostRuntime> runtime,
                                      bool enabled) {
  const std::shared_ptr<common::rt::Semaphore> lock = runtime->operation_locks[kFileSharingLock];
  if (!lock || !runtime->file_sharing) co_return Written::Lost;
  auto permit = co_await lock->acquire();
  if (!permit) co_return Written::Lost;
  // The job owns its inputs: a request abandoned meanwhile leaves the write to finish.
  auto save = [directory = runtime->state_directory, enabled] {
    return mesh_vpn::storage::home_settings::store_file_sharing(directory, enabled);
  };
  auto saved = co_await blocking::run(*state.blocking, std::move(save));
  if (!saved) co_return Written::Lost;
  if (!*saved) {
    log::warn(kTarget, "Home file sharing setting could not be saved", {{"error", (*saved).error().text()}});
    co_return Written::Failed;
  }
  if (runtime->file_sharing->snapshot().first != enabled) {
    runtime->file_sharing->store(enabled);
    log::info(kTarget, "Home file sharing changed in the host administration", {{"enabled", enabled}});
    if (runtime->status) runtime->status->notify_observer();
  }
  co_return Written::Saved;
}

// The write and its answer, as a task of its own: neither a client that goes nor the request's
// deadline stops it between the file and the switch.
asio::awaitable<void> apply_choice(std::shared_ptr<AdminState> state,
                                   std::shared_ptr<mesh_vpn::home_runtime::HomeHostRuntime> runtime, bool enabled,
                                   authentication::SecretText csrf, common::rt::oneshot::Sender<Response> reply) {
  Response answer;
  switch (co_await write_choice(*state, std::move(runtime), enabled)) {
    case Written::Lost: answer = message_response(503, kNotReady); break;
    case Written::Failed: answer = message_response(507, kNotSaved); break;
    case Written::Saved: {
      auto document = build_status(*state, csrf.view());
      answer = document ? status_response(*document) : message_response(500, kNoDocument);
      break;
    }
  }
  (void)reply.send(std::move(answer));
}

}  // namespace

asio::awaitable<Response> set_file_sharing(ApiRequest request) {
  if (!request.security) co_return bare(500);
  auto body = decode_json_body<Choice>(content_type_of(request.request), request.request.body());
  if (!body) co_return plain_text(body.error().status, std::move(body.error().body));
  auto state = request.state;
  auto csrf = authorize_write(request, kUnauthorized);
  if (!csrf) co_return std::move(csrf.error());
  if (!state->controller || !state->blocking) co_return message_response(503, kNotReady);
  auto attached = state->controller->home_runtime();
  if (!attached || !*attached) co_return message_response(503, kNotReady);

  auto [reply, answered] = common::rt::oneshot::channel<Response>();
  auto work = apply_choice(state, std::move(*attached), body->enabled, std::move(*csrf), std::move(reply));
  co_return co_await answer_from_task(std::move(work), std::move(answered), kNotReady);
}

}  // namespace ostrevane_host::web_admin::file_sharing
