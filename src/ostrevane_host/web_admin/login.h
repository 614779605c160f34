// POST /api/login: the administrator signs in with the administration password. Guessing is
// bounded by the throttle (per source address and per class of source), the Argon2 verification
// runs on the blocking pool with the class's one verification permit moved into the job, and a
// match issues the session of the listener's slot. No failure is logged and none touches the
// slot's current session.
//
//   204 with Set-Cookie; 401 wrong or unset password, 413 over 256 bytes, 429 throttled,
//   500 a failed job or a broken lock; the body reader's 400, 415, 422
#pragma once

#include <boost/asio/awaitable.hpp>

#include "ostrevane_host/web_admin/api_frame.h"

namespace ostrevane_host::web_admin {

inline constexpr std::size_t kMaxPasswordBytes = 256;

boost::asio::awaitable<Response> login_handler(ApiRequest request);

}  // namespace ostrevane_host::web_admin
