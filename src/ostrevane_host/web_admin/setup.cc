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

// `text` as one word of a POSIX shell: single-quoted, each ' written as '\''.
std::string shell_word(std::string_view text) {
  std::string word = "'";
  for (char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

}  // namespace

std::string setup_command(const std::filesystem::path& administration_directory) {
  // `configure-admin` finds the administration directory beside the configuration it is given;
  // naming it makes the command right also for a host started with --config or as the service.
  const auto configuration = administration_directory.parent_path() / "ostrevane-host.toml";
  return "ostrevane-host --config " + shell_word(configuration.string()) + " configure-admin --no-password";
}

Response get_setup(AdminState& state, authentication::CookieSecurity security, unsigned version) {
  auto configured = authentication::administration_configured(*state.authentication);
  auto passwordless = authentication::local_without_password(*state.authentication);
  if (!configured || !passwordless) return bare(500, version);
  // Until the launcher finishes a first run on this platform, the command that does it; only to
  // this computer's own page, where it can be run (and a path of the host is no one else's).
  nlohmann::ordered_json command = nullptr;
  if (!*configured && security == authentication::CookieSecurity::Plain) {
    command = setup_command(state.administration_directory);
  }
  nlohmann::ordered_json view{{"required", !*configured}, {"local_without_password", *passwordless}, {"command", command}};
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
