#include "ostrevane_host/web_admin/password_access.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <openssl/mem.h>

#include <boost/beast/http/status.hpp>

#include "common/log.h"
#include "common/rt/runtime.h"
#include "mesh_vpn/admission/admission_state.h"
#include "mesh_vpn/admission/password_access.h"
#include "mesh_vpn/controller/controller.h"
#include "mesh_vpn/home_runtime/password_access.h"
#include "ostrevane_host/web_admin/admin_state.h"
#include "ostrevane_host/web_admin/blocking.h"
#include "ostrevane_host/web_admin/devices/qr_svg_task.h"
#include "ostrevane_host/web_admin/request_body.h"
#include "ostrevane_host/web_admin/session_headers.h"

namespace ostrevane_host::web_admin::password_access {

namespace {

namespace asio = boost::asio;
namespace runtime_access = mesh_vpn::home_runtime::password_access;
namespace log = common::log;
using Json = nlohmann::ordered_json;

constexpr std::string_view kTarget = "mesh_vpn::home_runtime::password_access";
constexpr std::size_t kMinimumCharacters = 12;

Response failure(PasswordAccessError error) {
  struct Row {
    unsigned status;
    const char* kind;
    const char* message;
  };
  static constexpr Row kRows[] = {
      {422, "invalid_password",
       "Use an access password of at least 12 characters, at most 256 bytes, without control characters."},
      {507, "storage", "The access password could not be saved. Check the host storage and try again."},
      {500, "internal", "The Home host could not complete the request."},
  };
  const auto& row = kRows[static_cast<std::size_t>(error)];
  auto response = json_reply(Json{{"error", row.kind}, {"message", row.message}});
  response.result(row.status);
  return response;
}

// A session refusal: the status with its reason phrase and no kind.
Response refused(unsigned status) { return device_error(ApiError::reason(status)); }

// The change itself, with the runtime's change lock held by the caller.
asio::awaitable<common::Result<void, PasswordAccessError>> change(
    AdminState& state, const std::shared_ptr<mesh_vpn::home_runtime::HomeHostRuntime>& runtime,
    std::shared_ptr<Secret> password) {
  const bool earlier = runtime->access_password && runtime->access_password->has_verifier();

  std::optional<std::string> verifier;
  if (password) {
    // The job shares the one wiped copy of the password; the copy goes when the last holder does.
    auto protect = [password] { return mesh_vpn::admission::password_access::hash_access_password(password->text()); };
    auto hashed = co_await blocking::run(*state.blocking, std::move(protect));
    password.reset();
    if (!hashed || !*hashed) co_return std::unexpected(PasswordAccessError::Internal);
    verifier = std::move(**hashed);
  }

  auto save = [directory = runtime->state_directory, verifier] { return runtime_access::save_verifier(directory, verifier); };
  auto saved = co_await blocking::run(*state.blocking, std::move(save));
  if (!saved) co_return std::unexpected(PasswordAccessError::Internal);
  if (!*saved) {
    log::warn(kTarget, "Home access password verifier could not be saved", {{"error", (*saved).error().text()}});
    co_return std::unexpected(PasswordAccessError::Storage);
  }
  if (!runtime_access::replace_verifier(*runtime, verifier)) co_return std::unexpected(PasswordAccessError::Internal);

  const bool configured = verifier.has_value();
  log::info(kTarget, "Home access password changed in the host administration",
            {{"configured", configured}, {"replaced", earlier && configured}});
  if (auto attachment = runtime->state_snapshot(); attachment && attachment->run) {
    const std::shared_ptr<mesh_vpn::admission::AdmissionState> run = attachment->run;
    co_await mesh_vpn::admission::leases::disconnect_password_clients(*run);
  }
  if (runtime->status) runtime->status->notify_observer();
  co_return common::Result<void, PasswordAccessError>{};
}

asio::awaitable<Response> answer_view(AdminState& state) {
  auto view = co_await password_access_view(state);
  if (!view) co_return failure(view.error());
  co_return json_reply(*view);
}

}  // namespace

asio::awaitable<common::Result<Json, PasswordAccessError>> password_access_view(AdminState& state) {
  if (!state.controller || !state.blocking) co_return std::unexpected(PasswordAccessError::Internal);
  auto summary = state.controller->password_access_summary();
  if (!summary || !summary->host_address) co_return std::unexpected(PasswordAccessError::Internal);
  auto drawn = co_await devices::qr_svg_task(*state.blocking, *summary->host_address);
  if (!drawn) co_return std::unexpected(PasswordAccessError::Internal);
  co_return Json{{"configured", summary->configured},
                 {"host_address", std::move(*summary->host_address)},
                 {"qr_svg", std::move(*drawn)}};
}

asio::awaitable<Response> get_password_access(ApiRequest request) {
  if (!request.security) co_return bare(500);
  auto state = request.state;
  if (auto checked = authentication::check_session(*state->authentication, session_headers(request.request),
                                                   *request.security, false);
      !checked) {
    co_return refused(checked.error());
  }
  co_return co_await answer_view(*state);
}

asio::awaitable<Response> set_password_access(ApiRequest request) {
  if (!request.security) co_return bare(500);
  auto body = decode_json_body<AccessPasswordChange>(content_type_of(request.request), request.request.body());
  // The received text holds the password too: it is overwritten once read, whatever it held.
  OPENSSL_cleanse(request.request.body().data(), request.request.body().size());
  if (!body) co_return plain_text(body.error().status, std::move(body.error().body));
  auto state = request.state;
  if (auto checked = authentication::check_session(*state->authentication, session_headers(request.request),
                                                   *request.security, true);
      !checked) {
    co_return refused(checked.error());
  }
  // The submitted password lives in one wiped buffer from here on, shared with the hashing job.
  std::shared_ptr<Secret> password;
  if (body->action == AccessPasswordChange::Action::Set) {
    if (!body->password) co_return failure(PasswordAccessError::InvalidPassword);
    password = std::make_shared<Secret>(std::move(*body->password));
  }

  std::size_t characters = 0;
  if (password) {
    auto checked = authentication::check_access_password_input(password->text());
    if (!checked) co_return failure(PasswordAccessError::InvalidPassword);
    characters = *checked;
  }
  if (!state->controller || !state->blocking) co_return failure(PasswordAccessError::Internal);
  auto attached = state->controller->home_runtime();
  if (!attached || !*attached) co_return failure(PasswordAccessError::Internal);
  const std::shared_ptr<mesh_vpn::home_runtime::HomeHostRuntime> runtime = std::move(*attached);
  // After the runtime: a short password with no runtime attached is an internal failure.
  if (password && characters < kMinimumCharacters) co_return failure(PasswordAccessError::InvalidPassword);

  const std::shared_ptr<common::rt::Semaphore> lock = runtime->operation_locks[runtime_access::kAccessPasswordLock];
  if (!lock) co_return failure(PasswordAccessError::Internal);
  {
    auto permit = co_await lock->acquire();
    if (!permit) co_return failure(PasswordAccessError::Internal);
    auto changed = co_await change(*state, runtime, std::move(password));
    if (!changed) co_return failure(changed.error());
  }
  co_return co_await answer_view(*state);
}

}  // namespace ostrevane_host::web_admin::password_access
