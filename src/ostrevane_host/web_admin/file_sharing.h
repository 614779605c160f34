// POST /api/file-sharing: switches file sharing between Home members on or off. The switch lives
// in the Home host runtime and its file `home-file-sharing.toml`; it applies at once, without
// reconnecting the VPN, and takes no host action lock (it may run beside a settings change).
//
//   case Handler::SetFileSharing: co_return co_await file_sharing::set_file_sharing(std::move(request));
#pragma once

#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "ostrevane_host/web_admin/api_frame.h"

namespace ostrevane_host::web_admin::file_sharing {

// The Home runtime's operation lock on which file-sharing changes queue.
inline constexpr std::size_t kFileSharingLock = 2;

// {"enabled": bool}: the body, the write session, the Home runtime (503 without one), then, under
// the runtime's file-sharing lock, the file written (even with the value unchanged) and the
// switch set when it differs: the status document, 507 when the file could not be written.
boost::asio::awaitable<Response> set_file_sharing(ApiRequest request);

}  // namespace ostrevane_host::web_admin::file_sharing
