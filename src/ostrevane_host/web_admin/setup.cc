#include "ostrevane_host/web_admin/setup.h"

#include <boost/beast/http/field.hpp>
#include <nlohmann/json.hpp>

#include "ostrevane_host/web_admin/admin_state.h"

namespace ostrevane_host::web_admin::setup {

namespace http = boost::beast::http;

namespace {

Response bare(unsigned status, unsigned version) {
  Response response{static_cast<http::status>(status), version};
  response.content_length(0);
  return response;
}

}  // namespace

Response get_setup(AdminState& state, unsigned version) {
  auto configured = authentication::administration_configured(*state.authentication);
  auto passwordless = authentication::local_without_password(*state.authentication);
  if (!configured || !passwordless) return bare(500, version);
  nlohmann::ordered_json view{{"required", !*configured}, {"local_without_password", *passwordless}, {"command", nullptr}};
  Response response{http::status::ok, version};
  response.set(http::field::content_type, "application/json");
  response.body() = view.dump();
  response.prepare_payload();
  return response;
}

Response local_session(AdminState& state, authentication::CookieSecurity security,
                       const boost::asio::ip::address& peer, const authentication::SessionHeaders& headers,
                       unsigned version) {
  if (security != authentication::CookieSecurity::Plain || !authentication::loopback_source(peer)) {
    return bare(403, version);
  }
  auto passwordless = authentication::local_without_password(*state.authentication);
  if (!passwordless) return bare(passwordless.error(), version);
  if (!*passwordless) return bare(403, version);
  auto existing = authentication::check_session(*state.authentication, headers, security, false);
  if (existing) return bare(204, version);
  if (existing.error() != 401) return bare(existing.error(), version);
  auto cookie = authentication::issue_session(*state.authentication, security);
  if (!cookie) return bare(cookie.error(), version);
  Response response = bare(204, version);
  for (unsigned char c : cookie->view()) {
    if (c < 0x20 || c >= 0x7f) return bare(500, version);
  }
  response.set(http::field::set_cookie, cookie->view());
  return response;
}

}  // namespace ostrevane_host::web_admin::setup
