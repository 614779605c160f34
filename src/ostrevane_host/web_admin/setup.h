// The first-run and passwordless routes of the administration: GET /api/setup tells the page
// whether the administration-access choice is still open and whether this computer administers
// without a password; POST /api/local-session signs a loopback visitor in without a password when
// that is the choice. (POST /api/setup/password, the first-run choice itself, is not served yet.)
//
//   auto answer = setup::get_setup(*state, version);
//   auto answer = setup::local_session(*state, security, peer, session_headers(request), version);
#pragma once

#include <filesystem>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "ostrevane_host/web_admin/authentication.h"

namespace ostrevane_host::web_admin {
struct AdminState;
}

namespace ostrevane_host::web_admin::setup {

using Response = boost::beast::http::response<boost::beast::http::string_body>;

// 200 {"required", "local_without_password", "command"}; a bare 500 when the access choice cannot
// be read. `command` is null, except on the loopback listener (`Plain`) while the choice is open:
// then the `configure-admin --no-password` command line for this host's configuration directory.
Response get_setup(AdminState& state, authentication::CookieSecurity security, unsigned version);

// "ostrevane-host --config '<directory's parent>/ostrevane-host.toml' configure-admin --no-password",
// the path quoted for a POSIX shell.
std::string setup_command(const std::filesystem::path& administration_directory);

// A bare 403 over the LAN listener, from a peer outside 127.0.0.0/8 and ::1, or when passwordless
// local administration is not the choice; 204 without a cookie while the loopback session of the
// request is valid (it stays so); else 204 with the Set-Cookie of a new loopback session. 500 when
// the store cannot be used.
Response local_session(AdminState& state, authentication::CookieSecurity security,
                       const boost::asio::ip::address& peer, const authentication::SessionHeaders& headers,
                       unsigned version);

}  // namespace ostrevane_host::web_admin::setup
