/*
 * Answers the device-list read in steps that each end the request on failure: the session, the
 * Home runtime, then the array that live_devices builds, which is moved into the reply.
 */
#include "ostrevane_host/web_admin/devices/device_list.h"

#include <nlohmann/json.hpp>

#include "mesh_vpn/controller/controller.h"
#include "ostrevane_host/web_admin/admin_state.h"
#include "ostrevane_host/web_admin/live.h"
#include "ostrevane_host/web_admin/session_headers.h"

namespace ostrevane_host::web_admin::devices {

boost::asio::awaitable<Response> list_devices(ApiRequest request) {
  if (!request.security) co_return bare(500);
  AdminState& state = *request.state;
  auto session = authentication::check_session(*state.authentication, session_headers(request.request), *request.security, false);
  if (!session) co_return device_error(ApiError::reason(session.error()));
  if (!state.controller) co_return bare(500);
  // The runtime is asked for only to learn the refusal: its own error goes out here, while the
  // null list below carries no reason and can only be reported as a stopped host.
  if (auto runtime = state.controller->home_runtime(); !runtime) co_return device_error(ApiError::of(runtime.error()));
  auto devices = live::live_devices(state);
  // The runtime went between the two reads: the host stopped meanwhile.
  if (devices.is_null()) co_return device_error(ApiError::of(mesh_vpn::controller::DevicePairingRefusal::host_stopped()));
  co_return json_reply(nlohmann::ordered_json{{"devices", std::move(devices)}});
}

}  // namespace ostrevane_host::web_admin::devices
