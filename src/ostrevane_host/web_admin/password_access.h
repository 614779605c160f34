// The Home access password routes: GET /api/password-access shows whether a password is set and
// the host's connection code (as text and as a QR code); POST sets, replaces or clears it. Only
// an Argon2id verifier is kept, in the running Home runtime and in `home-access-password.toml`;
// every change disconnects the password clients admitted so far.
//
//   co_return co_await password_access::get_password_access(std::move(request));
//   co_return co_await password_access::set_password_access(std::move(request));
//
// Failures answer {"error": kind, "message": text}: invalid_password (422), storage (507),
// internal (500). Not under the host action lock: changes queue on the runtime's
// access-password change lock instead.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/result.h"
#include "ostrevane_host/web_admin/api_frame.h"

namespace ostrevane_host::web_admin::password_access {

enum class PasswordAccessError { InvalidPassword, Storage, Internal };

// The reply of both routes: {"configured", "host_address", "qr_svg"}; `internal` with no Home
// runtime attached, no connection code, or no QR code.
boost::asio::awaitable<common::Result<nlohmann::ordered_json, PasswordAccessError>> password_access_view(
    AdminState& state);

boost::asio::awaitable<Response> get_password_access(ApiRequest request);
boost::asio::awaitable<Response> set_password_access(ApiRequest request);

}  // namespace ostrevane_host::web_admin::password_access
