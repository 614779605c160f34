#include "ostrevane_host/web_admin/login.h"

#include <boost/beast/http/field.hpp>

#include "common/rt/runtime.h"
#include "mesh_vpn/home_runtime/password_access.h"
#include "ostrevane_host/web_admin/admin_state.h"
#include "ostrevane_host/web_admin/blocking.h"
#include "ostrevane_host/web_admin/request_body.h"

namespace ostrevane_host::web_admin {

namespace http = boost::beast::http;
namespace home_password = mesh_vpn::home_runtime::password_access;

boost::asio::awaitable<Response> login_handler(ApiRequest request) {
  if (!request.security || !request.remote) co_return bare(500);
  auto& state = *request.state;
  auto& auth = *state.authentication;

  auto login = decode_json_body<Login>(content_type_of(request.request), request.request.body());
  authentication::SecretText::wipe(request.request.body());  // the body held the password
  if (!login) co_return plain_text(login.error().status, std::move(login.error().body));
  if (login->password.text().size() > kMaxPasswordBytes) co_return bare(413);

  auto verifier = authentication::password_verifier(auth);
  if (!verifier) co_return bare(verifier.error());
  if (!*verifier) co_return bare(401);  // first run, or administration without a password

  auto& gate = auth.verification[authentication::loopback_source(*request.remote) ? 0 : 1];
  std::optional<common::rt::Semaphore::Permit> permit;
  {
    common::PoisonGuard hold(auth.throttle.mutex);
    if (hold.poisoned()) co_return bare(500);
    permit = authentication::login_throttle(auth.throttle.value, *request.remote, auth.clock->now(), gate);
  }
  if (!permit) co_return bare(429);

  // The job owns the password, the verifier and the permit: dropped or done, it wipes the one
  // and gives the other back, also when this request was abandoned meanwhile.
  auto check = home_password::password_check(std::move(login->password),
                                               std::make_shared<const std::string>(std::move(**verifier)),
                                               std::move(*permit));
  auto checked = co_await blocking::run(*state.blocking, std::move(check));
  if (!checked) co_return bare(500);
  if (!*checked || !**checked) co_return bare(401);  // no match, or a verifier that does not read

  auto cookie = authentication::issue_session(auth, *request.security);
  if (!cookie) co_return bare(cookie.error());
  auto response = bare(204);
  response.set(http::field::set_cookie, cookie->view());
  co_return response;
}

}  // namespace ostrevane_host::web_admin
