// Removing a Home device from the administration (POST /api/devices/{identity}/remove): the
// device's registration is forgotten, the running VPN run's allowlist rebuilt without it (its
// sessions end), and the answer is the updated device list.
//
//   co_return co_await devices::remove_device(std::move(request), std::move(route.identity));
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "ostrevane_host/web_admin/api_frame.h"

namespace ostrevane_host::web_admin::devices {

// In this order: the write-session check (its refusal status, error null and the reason phrase);
// the host action lock, taken without waiting (409 "busy"); the identity, which must be a key in its canonical text (else
// 422, error null, "Unprocessable Entity"); the Home runtime (409 "host_stopped"); the
// registration removed on the blocking pool (404 "unknown_device"; 500 "internal" when it
// fails); with a VPN run attached, the allowlist applied again under the allowlist lock (500
// "internal" when it fails); the status observer told; 200 with {"devices": [...]}. The lock is
// given back before the answer leaves.
boost::asio::awaitable<Response> remove_device(ApiRequest request, std::string identity);

}  // namespace ostrevane_host::web_admin::devices
