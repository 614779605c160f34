// The administration's device list (GET /api/devices): the Home host's registered devices in
// registry order, each {identity, display_name, confirmed, connected}.
//
//   case Handler::ListDevices: co_return co_await devices::list_devices(std::move(request));
#pragma once

#include <boost/asio/awaitable.hpp>

#include "ostrevane_host/web_admin/api_frame.h"

namespace ostrevane_host::web_admin::devices {

// The read session (its refusal status, error null and the reason phrase), then the Home runtime
// (409 "host_stopped" without one), then 200 with {"devices": [...]}. Takes no lock: the
// registry and the admission state are read under their own locks.
boost::asio::awaitable<Response> list_devices(ApiRequest request);

}  // namespace ostrevane_host::web_admin::devices
