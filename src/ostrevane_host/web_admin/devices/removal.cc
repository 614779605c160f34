#include "ostrevane_host/web_admin/devices/removal.h"

#include <utility>

#include "common/log.h"
#include "common/rt/runtime.h"
#include "mesh_vpn/admission/admission_state.h"
#include "mesh_vpn/controller/controller.h"
#include "mesh_vpn/home_runtime/allowlist.h"
#include "mesh_vpn/home_runtime/home_runtime.h"
#include "mesh_vpn/label.h"
#include "ostrevane_host/web_admin/admin_state.h"
#include "ostrevane_host/web_admin/live.h"
#include "ostrevane_host/web_admin/session_headers.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"

namespace ostrevane_host::web_admin::devices {
namespace {

namespace asio = boost::asio;
namespace home_runtime = mesh_vpn::home_runtime;
using Json = nlohmann::ordered_json;

using mesh_vpn::controller::DevicePairingRefusal;

// An ApiError answer: {error, message} with the status.
Response refusal(unsigned status, Json error, std::string_view message) {
  auto response = json_reply(Json{{"error", std::move(error)}, {"message", message}});
  response.result(status);
  return response;
}
Response refusal(DevicePairingRefusal refused) { return refusal(refused.status(), refused.name(), refused.text()); }
Response busy() { return refusal(DevicePairingRefusal::busy()); }
Response host_stopped() { return refusal(DevicePairingRefusal::host_stopped()); }
Response unknown_device() { return refusal(DevicePairingRefusal::unknown_device()); }
Response internal() { return refusal(DevicePairingRefusal::internal()); }

// The identity text as the registry keys it: a key that reads, in its canonical text and nothing
// else (no padding, no standard alphabet, no white space).
bool canonical_identity(const std::string& text) {
  auto key = relay_lib::crypto::asymmetric::parse_verifying_key(text);
  return key && relay_lib::crypto::asymmetric::encode_identity(*key) == text;
}

// The removal itself, with the device action lock held by the caller.
asio::awaitable<Response> remove_with_lock(AdminState& state, std::string identity) {
  if (!canonical_identity(identity)) co_return refusal(422, nullptr, "Unprocessable Entity");
  if (!state.controller || !state.blocking) co_return internal();
  auto runtime = state.controller->home_runtime();
  if (!runtime) co_return refusal(runtime.error());
  if (!*runtime) co_return host_stopped();
  const std::shared_ptr<home_runtime::HomeHostRuntime> home = std::move(*runtime);
  if (!home->device_registry) co_return internal();

  auto remove = [registry = home->device_registry, identity] { return registry->remove(identity); };
  auto removed = co_await state.blocking->spawn_blocking(std::move(remove));
  if (!removed || !*removed) co_return internal();
  if (!**removed) co_return unknown_device();
  common::log::info("mesh_vpn::home_runtime", "Home device removed in the host administration",
                    {{"client", mesh_vpn::label::abbreviate_label(identity)}});

  // The device's sessions end with the run's allowlist rebuilt without it.
  if (auto attachment = home->state_snapshot(); attachment && attachment->run) {
    const std::shared_ptr<mesh_vpn::admission::AdmissionState> run = attachment->run;
    if (auto applied = co_await home_runtime::update_device_allowlist(*home, *run); !applied) co_return internal();
  }
  if (home->status) home->status->notify_observer();
  co_return json_reply(Json{{"devices", live::live_devices(state)}});
}

}  // namespace

asio::awaitable<Response> remove_device(ApiRequest request, std::string identity) {
  if (!request.security) co_return bare(500);
  AdminState& state = *request.state;
  auto session = authentication::check_session(*state.authentication, session_headers(request.request),
                                               *request.security, true);
  if (!session) co_return bare(session.error());
  auto permit = state.device_action.try_acquire();
  if (!permit) co_return busy();
  Response answer = co_await remove_with_lock(state, std::move(identity));
  permit->release();
  co_return answer;
}

}  // namespace ostrevane_host::web_admin::devices
