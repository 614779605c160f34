// The first-run and passwordless routes of the administration: GET /api/setup tells the page
// whether the administration-access choice is still open and whether this computer administers
// without a password; POST /api/local-session signs a loopback visitor in without a password when
// that is the choice; GET /api/launcher proves to the launcher that this listener is the genuine
// host and, while the first run is open, issues the one-time setup token into `setup-token`;
// POST /api/setup/password records the first-run choice with that token.
//
//   auto answer = setup::get_setup(*state, version);
//   auto answer = setup::local_session(*state, security, peer, session_headers(request), version);
//   auto answer = co_await setup::launcher_proof(std::move(api_request));
//
// The launcher and setup routes serialise on the launcher record's setup lock; neither takes the
// host action lock, and the token is never part of an answer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/error.h"
#include "common/result.h"
#include "ostrevane_host/web_admin/api_frame.h"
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

// GET /api/launcher?nonce=<43 characters>: 403 over the LAN listener or from a peer that is not
// loopback, 404 without a launcher record, 400 unless the nonce is 32 bytes of URL-safe Base64
// without padding. Under the setup lock, while the first run is open and no unexpired token
// exists, a new token is written to `setup-token` (900 s on the state's clock; a failed write is
// 500 and the ERROR event "the Ostrevane launcher could not be answered"). Then 200
// {"proof": the BLAKE3 keyed hash of the nonce bytes under the proof key, lower-case hex}.
boost::asio::awaitable<Response> launcher_proof(ApiRequest request);

// POST /api/setup/password {"token", "password" or null}: the message replies 403 (not this
// computer's own listener and peer), 409 (no launcher record, or the first run is over), 401 (no
// token issued, or a wrong or expired one: the token is then dropped and its file removed), 422
// (the password rule), 500 (hashing, saving admin.toml or the access update failed: the token
// still works). Success saves admin.toml, replaces the access choice, closes the first run,
// removes `setup-token` and answers 204 with the cookie of a new loopback session.
boost::asio::awaitable<Response> setup_password(ApiRequest request);

// The administration password's verifier: Argon2id, version 19, 19,456 KiB, 2 passes, 1 lane, a
// random 16-byte salt, 32 bytes, as a PHC string. "cannot protect the administration password"
// when hashing fails. Blocking.
common::Result<std::string, common::Error> hash_admin_password(std::string_view password);

// Hashes the password (when one is given) and saves admin.toml {port, the verifier or none,
// passwordless exactly without a password}; the verifier saved. Blocking.
common::Result<std::optional<std::string>, common::Error> save_administration_choice(
    const std::filesystem::path& administration_directory, std::uint16_t port, std::optional<std::string_view> password);

}  // namespace ostrevane_host::web_admin::setup
