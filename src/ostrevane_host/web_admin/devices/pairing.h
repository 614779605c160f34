// The administration's device-pairing routes: POST /api/devices/pairing starts a pairing (the
// invitation text, its QR picture and the pairing view), GET /api/devices/pairing reads the
// pairing view, at once or as a long poll on the pairing's revision.
//
//   case Handler::StartPairing: co_return co_await devices::start_pairing(std::move(request));
//   case Handler::GetPairing: co_return co_await devices::get_pairing(std::move(request));
#pragma once

#include <chrono>
#include <filesystem>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/result.h"
#include "mesh_vpn/controller/refusal.h"
#include "mesh_vpn/storage/identity.h"
#include "ostrevane_host/web_admin/api_frame.h"

namespace common::rt {
class Runtime;
}

namespace ostrevane_host::web_admin::devices {

// How long a long poll of the pairing view waits for a change.
inline constexpr std::chrono::seconds kLongPoll{55};

// The host's identity key at `path`, read on the blocking pool; internal when the file does not
// read or the job ends abnormally.
boost::asio::awaitable<common::Result<mesh_vpn::storage::identity::SigningKey, mesh_vpn::controller::DevicePairingRefusal>>
read_host_identity(common::rt::Runtime& pool, std::filesystem::path path);

// The start of a pairing, in this order: the write session (its refusal unchanged); the one host
// action lock, tried (409 "busy" when a start, a stop, a settings change or another device
// operation holds it; held to the end, given back also when the request is dropped); the Home
// runtime's preparation (home_runtime/device_pairing); the QR picture of the invitation text
// (500 "internal"); the pairing view (409 "host_stopped"). The success document
// {"invitation", "invitation_id", "expires_in_millis", "qr_svg", "pairing"}; the invitation text
// is a secret that goes nowhere else.
boost::asio::awaitable<common::Result<nlohmann::ordered_json, ApiError>> start_pairing_future(
    AdminState& state, authentication::CookieSecurity security, const Request& request);
boost::asio::awaitable<Response> start_pairing(ApiRequest request);

// The pairing view: the query first (400 with a plain-text reason for a `revision` that is no
// unsigned number or is given twice), then the read session (401, 500), then the view (409
// "host_stopped" without a Home runtime). With `revision` R, waits up to 55 s on the pairing
// host's clock until the revision differs from R, waking at the invitation's deadline to expire
// it; the session is checked again before the answer.
boost::asio::awaitable<Response> get_pairing(ApiRequest request);

}  // namespace ostrevane_host::web_admin::devices
